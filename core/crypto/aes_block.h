#pragma once
// Single-block AES (no chaining), for the AEAD-2022 separate and identity
// headers.

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto/evp_util.h"

namespace zelmio::core::crypto {

inline constexpr std::size_t kAesBlockLen = 16;
using AesBlockSpan = std::span<std::uint8_t, kAesBlockLen>;

class AesBlock {
 public:
  // AES-128, -192 or -256 by the key's length (16, 24 or 32 bytes).
  [[nodiscard]] static base::Result<AesBlock> create(base::ByteView key);

  // In place, one block.
  [[nodiscard]] base::VoidResult encrypt(AesBlockSpan block);
  [[nodiscard]] base::VoidResult decrypt(AesBlockSpan block);

 private:
  AesBlock(detail::CipherCtx enc, detail::CipherCtx dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}
  [[nodiscard]] base::VoidResult run(EVP_CIPHER_CTX* ctx, AesBlockSpan block);
  detail::CipherCtx enc_;
  detail::CipherCtx dec_;
};

}  // namespace zelmio::core::crypto
