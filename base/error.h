#pragma once
// The error model shared by every module: an I/O-style error of a small set of
// kinds plus the short text that the system shows, and Result<T> for values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zelmio::base {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The lower-case description of a kind, used when an error has no text of its own.
std::string_view kind_description(IoErrorKind kind);

class IoError {
 public:
  IoError() = default;
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit IoError(IoErrorKind kind) : kind_(kind) {}

  // An error with kind Other and the given text: the engine's own texts.
  static IoError other(std::string text) { return {IoErrorKind::Other, std::move(text)}; }
  // Maps an operating-system error number; the text reads "<message> (os error N)".
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);

  IoErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int os_error() const { return os_error_; }
  // The text the system shows for this error.
  std::string display() const;

  bool operator==(const IoError&) const = default;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string text_;
  int os_error_ = 0;
};

IoErrorKind kind_from_errno(int err);

// True for the errors of a full descriptor table or of memory that ran
// short: a pause, after which the same call can succeed.
bool is_resource_exhaustion(const IoError& e);

template <class T>
using Result = std::expected<T, IoError>;

using VoidResult = std::expected<void, IoError>;

inline std::unexpected<IoError> fail(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError(kind, std::move(text)));
}
inline std::unexpected<IoError> fail_other(std::string text) {
  return std::unexpected(IoError::other(std::move(text)));
}

}  // namespace zelmio::base
