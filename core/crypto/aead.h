#pragma once
// One interface over the AEADs the proxy protocols use: AES-GCM and
// ChaCha20-Poly1305 from libcrypto, the 8-round and extended-nonce ChaCha
// variants from our own ChaCha. All have 16-byte tags.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto/chacha_poly1305.h"
#include "core/crypto/evp_util.h"

namespace zelmio::core::crypto {

enum class AeadAlgorithm : std::uint8_t {
  Aes128Gcm,
  Aes256Gcm,
  ChaCha20Poly1305,
  ChaCha8Poly1305,
  XChaCha20Poly1305,
  XChaCha8Poly1305,
};

std::string_view aead_name(AeadAlgorithm algorithm);
std::size_t aead_key_len(AeadAlgorithm algorithm);
std::size_t aead_nonce_len(AeadAlgorithm algorithm);

class Aead {
 public:
  [[nodiscard]] static base::Result<Aead> create(AeadAlgorithm algorithm, base::ByteView key);

  AeadAlgorithm algorithm() const { return algorithm_; }
  std::size_t nonce_len() const { return aead_nonce_len(algorithm_); }

  // Encrypts data in place and writes the 16-byte tag.
  [[nodiscard]] base::VoidResult seal(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data, AeadTag tag);
  // Decrypts data in place when the tag is right. A wrong tag fails with kind
  // InvalidData ("authentication failed") and never leaves unauthenticated
  // plaintext behind: the data is then zeroed.
  [[nodiscard]] base::VoidResult open(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data,
                        ConstAeadTag tag);

 private:
  Aead(AeadAlgorithm algorithm, detail::CipherCtx ctx) : algorithm_(algorithm), impl_(std::move(ctx)) {}
  Aead(AeadAlgorithm algorithm, ChaChaPoly1305 own) : algorithm_(algorithm), impl_(std::move(own)) {}
  [[nodiscard]] base::VoidResult evp_run(EVP_CIPHER_CTX* ctx, bool encrypt, base::ByteView nonce, base::ByteView aad,
                           std::span<std::uint8_t> data, std::span<std::uint8_t, kAeadTagLen> tag);

  AeadAlgorithm algorithm_;
  std::variant<detail::CipherCtx, ChaChaPoly1305> impl_;
};

}  // namespace zelmio::core::crypto
