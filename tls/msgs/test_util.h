#pragma once
// Helpers shared by the TLS unit tests: hex literals with spaces, and readers
// over them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "tls/msgs/codec.h"

namespace zelmio::tls::msgs::testing {

// Hex digits with optional spaces, e.g. "00 02 13 01".
inline base::Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits += c;
  }
  auto bytes = base::hex_decode(digits);
  if (!bytes) ADD_FAILURE() << "bad hex literal: " << text;
  return bytes.value_or(base::Bytes{});
}

inline std::string hex_of(base::ByteView bytes) { return base::hex_encode(bytes); }

// The error of a decode expected to fail, or a failure when it did not.
template <class T>
InvalidMessage error_of(const Decoded<T>& decoded) {
  if (decoded) {
    ADD_FAILURE() << "decoded although a refusal was expected";
    return InvalidMessageKind::MessageTooLarge;
  }
  return decoded.error();
}

}  // namespace zelmio::tls::msgs::testing

namespace zelmio::tls {
// Lets gtest print refusals readably.
inline void PrintTo(const InvalidMessage& m, std::ostream* os) { *os << m.debug_text(); }
}  // namespace zelmio::tls
