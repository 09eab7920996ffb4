#pragma once
// A libcrypto cipher used as a stream: CTR, CFB, OFB and RC4 keystreams that
// continue across calls, in place, with no padding.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto/evp_util.h"

namespace zelmio::core::crypto {

enum class CipherDirection : std::uint8_t { Encrypt, Decrypt };

class EvpStreamCipher {
 public:
  // `algorithm` is libcrypto's name ("AES-128-CFB8", "CAMELLIA-256-CTR",
  // "RC4", ...); key and IV must have the cipher's lengths (an empty IV for
  // ciphers without one).
  [[nodiscard]] static base::Result<EvpStreamCipher> create(std::string_view algorithm, base::ByteView key,
                                              base::ByteView iv, CipherDirection direction);

  // Encrypts or decrypts in place; split calls give the same bytes as one.
  [[nodiscard]] base::VoidResult apply(std::span<std::uint8_t> data);

 private:
  explicit EvpStreamCipher(detail::CipherCtx ctx) : ctx_(std::move(ctx)) {}
  detail::CipherCtx ctx_;  // libcrypto wipes the key schedule when it frees it
};

}  // namespace zelmio::core::crypto
