#pragma once
// The system's own error codes as IoError values: errno on Linux; on Windows
// the codes of GetLastError and WSAGetLastError, which is also what Asio's
// system category carries there.

#include "base/error.h"

namespace zelmio::base {

// Kind by meaning, text "<system message> (os error N)".
IoError system_error(int code);

}  // namespace zelmio::base
