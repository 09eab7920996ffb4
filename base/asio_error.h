#pragma once
// Turns Asio's error codes into IoError values.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "base/system_error.h"

namespace zelmio::base {

inline IoError io_error(const boost::system::error_code& ec) {
  // The system category carries the platform's own codes (Windows error
  // codes there), the generic one errno values.
  if (ec.category() == boost::system::system_category()) return system_error(ec.value());
  if (ec.category() == boost::system::generic_category()) return IoError::from_errno(ec.value());
  if (ec == boost::asio::error::eof) return IoError(IoErrorKind::UnexpectedEof, "early eof");
  return IoError(IoErrorKind::Other, ec.message());
}

}  // namespace zelmio::base
