/*
 * Renders an outbound error as text and as an I/O error. display() puts a prefix chosen by kind
 * before the message, while debug() wraps the quoted message in the kind's name. to_io_error()
 * carries only the display text, so after it the kind can be told from the prefix alone.
 */
#include "core/context/outbound_error.h"

#include <cstdio>

namespace zelmio::core::outbound {

namespace {

std::string_view kind_name(OutboundError::Kind k) {
  switch (k) {
    case OutboundError::Kind::UrlParseError: return "UrlParseError";
    case OutboundError::Kind::NotSupportProtocal: return "NotSupportProtocal";
    case OutboundError::Kind::ShadowTlsErr: return "ShadowTlsErr";
    case OutboundError::Kind::AnyTlsErr: return "AnyTlsErr";
  }
  return "";
}

// Quoted and escaped the way debug output shows texts: quotes, backslashes
// and control characters escaped, everything else as it is.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, because a negative plain char would pass the < 0x20 test below and UTF-8 bytes
    // from 0x80 up would be escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string OutboundError::display() const {
  switch (kind_) {
    case Kind::UrlParseError: return "parse outbound setting err:" + message_;
    case Kind::NotSupportProtocal: return "not support protocal:" + message_;
    case Kind::ShadowTlsErr: return "shadow tls  protocal innner err:" + message_;
    case Kind::AnyTlsErr: return "anytls  protocal innner err:" + message_;
  }
  // Reached only when kind_ holds a value outside the enum.
  return message_;
}

std::string OutboundError::debug(bool alternate) const {
  std::string name(kind_name(kind_));
  if (alternate) return name + "(\n    " + quoted(message_) + ",\n)";
  return name + "(" + quoted(message_) + ")";
}

base::IoError OutboundError::to_io_error() const { return base::IoError::other(display()); }

}  // namespace zelmio::core::outbound
