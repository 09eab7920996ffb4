#pragma once
// Helpers of the ShadowTLS unit tests: byte strings, records as the wire
// carries them, and the reference HMAC-SHA1 of libcrypto's one-shot call,
// independent of the running state under test.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zelmio::core::outbound::shadowtls::testing {

inline const std::string kPassword = "line password";

inline base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

inline base::Bytes cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline base::Bytes hmac(std::string_view key, base::ByteView data) {
  unsigned char out[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  return base::Bytes(out, out + len);
}

// The first 4 bytes of the HMAC keyed with kPassword.
inline base::Bytes tag4(base::ByteView data) {
  auto h = hmac(kPassword, data);
  return base::Bytes(h.begin(), h.begin() + 4);
}

inline base::Bytes record(std::uint8_t type, base::ByteView body, std::uint8_t minor = 3) {
  base::Bytes out{type, 3, minor, static_cast<std::uint8_t>(body.size() >> 8),
                  static_cast<std::uint8_t>(body.size() & 0xff)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace zelmio::core::outbound::shadowtls::testing
