/*
 * Converts system error numbers and std::error_code values into IoError, and an IoError into the
 * text to show. The number travels with the error: from_errno stores it beside the kind it maps
 * to, display prefers it to any text, and is_resource_exhaustion tests it because the kind alone
 * is too coarse.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>


namespace zelmio::base {

std::string_view kind_description(IoErrorKind kind) {
  // Without a default label, compilers can warn when a new kind has no text here.
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "other error";
}

// Many numbers share a kind, so the mapping can't be reversed; callers that need the exact cause
// read os_error(). InvalidData, WriteZero and UnexpectedEof never come from here, and an unlisted
// number, zero included, becomes Other.
IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so this case covers both, and a second label would
    // not compile there.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

// The std::errc enumerators carry errno values, so the stored number can be compared directly. A
// full descriptor table (EMFILE) has kind Other, which is why the kind can't decide. An error
// without a number holds 0 and matches none of the cases.
bool is_resource_exhaustion(const IoError& e) {
  switch (static_cast<std::errc>(e.os_error())) {
    case std::errc::too_many_files_open:
    case std::errc::too_many_files_open_in_system:
    case std::errc::no_buffer_space:
    case std::errc::not_enough_memory: return true;
    default: break;
  }
#ifdef _WIN32
  // Windows codes arrive mapped (base/system_error.h): a full socket table or
  // memory that ran short is kind OutOfMemory there.
  if (e.kind() == IoErrorKind::OutOfMemory) return true;
#endif
  return false;
}

// The text stays empty, since display builds the message from the number. With err 0 the result
// looks like an error without a number and displays as "other error".
IoError IoError::from_errno(int err) {
  IoError e(kind_from_errno(err));
  e.os_error_ = err;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // On POSIX systems both categories use errno numbers. Other categories number their errors in
  // their own way, so only their message is kept and os_error() stays 0.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return IoError(IoErrorKind::Other, ec.message());
}

// The number comes first, then the error's own text, then the description of its kind. ENOENT, for
// example, reads "No such file or directory (os error 2)" on Linux.
std::string IoError::display() const {
  if (os_error_ != 0) {
    // strerror_r's GNU form returns the message pointer.
#ifdef _WIN32
    char buf[128] = {};
    strerror_s(buf, sizeof buf, os_error_);
    const char* msg = buf;
#else
    char buf[128];
    // The message may be a constant string that leaves buf unwritten, so only the returned pointer
    // may be read.
    const char* msg = strerror_r(os_error_, buf, sizeof buf);
#endif
    return std::string(msg) + " (os error " + std::to_string(os_error_) + ")";
  }
  // An error built from a kind alone has no text and falls through to the kind's description.
  if (!text_.empty()) return text_;
  return std::string(kind_description(kind_));
}

}  // namespace zelmio::base
