/*
 * Builds an IoError from a numeric system error code. On Windows the code is mapped to a kind by a
 * table and its text comes from the system's message catalogue, with the kind's description as a
 * fallback. Elsewhere the code is taken as an errno value and IoError does the work.
 */
#include "base/system_error.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#endif

namespace zelmio::base {

#ifdef _WIN32
namespace {

// One switch can serve both Win32 and Winsock codes because Winsock numbers start at 10000, clear
// of the Win32 ones listed here.
IoErrorKind kind_from_windows(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_SERVICE_DOES_NOT_EXIST: return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES: return IoErrorKind::PermissionDenied;
    case WSAECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case WSAECONNRESET: return IoErrorKind::ConnectionReset;
    case WSAECONNABORTED:
    // Cancelled overlapped I/O ends with this code, so a cancelled operation shows up as
    // ConnectionAborted.
    case ERROR_OPERATION_ABORTED: return IoErrorKind::ConnectionAborted;
    case WSAENOTCONN:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return IoErrorKind::NotConnected;
    case WSAEADDRINUSE: return IoErrorKind::AddrInUse;
    case WSAEADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return IoErrorKind::BrokenPipe;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return IoErrorKind::AlreadyExists;
    case WSAEWOULDBLOCK:
    case ERROR_PIPE_BUSY: return IoErrorKind::WouldBlock;
    case WSAEINVAL:
    case ERROR_INVALID_PARAMETER: return IoErrorKind::InvalidInput;
    case WSAETIMEDOUT:
    case ERROR_SEM_TIMEOUT: return IoErrorKind::TimedOut;
    case WSAEINTR: return IoErrorKind::Interrupted;
    case WSAEOPNOTSUPP:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return IoErrorKind::Unsupported;
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

IoError system_error(int code) {
  char buf[512] = {};
  // Inserts are ignored because no arguments are passed for placeholders such as %1. On failure n
  // is 0 and text starts out empty.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // System messages end in a full stop and a line break: for code 5, "Access is denied.\r\n"
  // becomes "Access is denied (os error 5)".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  auto kind = kind_from_windows(code);
  if (text.empty()) text = std::string(kind_description(kind));
  return IoError(kind, text + " (os error " + std::to_string(code) + ")");
}
#else
IoError system_error(int code) { return IoError::from_errno(code); }
#endif

}  // namespace zelmio::base
