#pragma once
// Turns Asio's error codes into IoError values.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace zelmio::base {

inline IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  if (ec == boost::asio::error::eof) return IoError(IoErrorKind::UnexpectedEof, "early eof");
  return IoError(IoErrorKind::Other, ec.message());
}

}  // namespace zelmio::base
