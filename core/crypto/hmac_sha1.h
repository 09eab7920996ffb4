#pragma once
// HMAC-SHA1 (RFC 2104) as a running state: it keeps absorbing input, and
// its value is read from a copy, so the state goes on after each reading.
// Copies are independent states. ShadowTLS tags its records with it.

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/evp_handles.h"

namespace zelmio::core::crypto {

inline constexpr std::size_t kSha1Len = 20;
using Sha1Digest = std::array<std::uint8_t, kSha1Len>;

class HmacSha1 {
 public:
  [[nodiscard]] static base::Result<HmacSha1> create(base::ByteView key);

  HmacSha1(const HmacSha1& other);
  HmacSha1& operator=(const HmacSha1& other);
  HmacSha1(HmacSha1&&) noexcept = default;
  HmacSha1& operator=(HmacSha1&&) noexcept = default;

  // A libcrypto failure here leaves the state broken: every later value()
  // fails, so no tag is ever made from half the input.
  void update(base::ByteView data);
  // The HMAC of everything absorbed so far; the state keeps running.
  [[nodiscard]] base::Result<Sha1Digest> value() const;

 private:
  explicit HmacSha1(base::evp::MacCtx ctx) : ctx_(std::move(ctx)) {}
  base::evp::MacCtx ctx_;  // null once broken
};

// SHA-256 over the concatenation of the two parts.
[[nodiscard]] base::Result<std::array<std::uint8_t, 32>> sha256(base::ByteView a, base::ByteView b);

}  // namespace zelmio::core::crypto
