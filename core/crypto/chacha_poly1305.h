#pragma once
// The ChaCha-Poly1305 AEAD of RFC 8439 over our ChaCha with 20 or 8 rounds,
// and its extended-nonce form (XChaCha: HChaCha subkey from the first 16
// nonce bytes, then the last 8 after four zero bytes as the nonce). The same
// round count serves both the HChaCha step and the cipher. Poly1305 comes
// from libcrypto.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto/chacha.h"
#include "core/crypto/evp_util.h"

namespace zelmio::core::crypto {

inline constexpr std::size_t kAeadTagLen = 16;
using AeadTag = std::span<std::uint8_t, kAeadTagLen>;
using ConstAeadTag = std::span<const std::uint8_t, kAeadTagLen>;

class ChaChaPoly1305 {
 public:
  enum class Nonce : std::uint8_t { Ietf, Extended };  // 12 or 24 bytes

  [[nodiscard]] static base::Result<ChaChaPoly1305> create(ChaChaRounds rounds, Nonce nonce, base::ByteView key);
  ChaChaPoly1305(ChaChaPoly1305&&) noexcept = default;
  ChaChaPoly1305& operator=(ChaChaPoly1305&&) noexcept = default;

  std::size_t nonce_len() const { return nonce_ == Nonce::Ietf ? kChaChaNonceLen : kXChaChaNonceLen; }

  // Encrypts data in place and writes the tag.
  [[nodiscard]] base::VoidResult seal(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data, AeadTag tag);
  // Checks the tag first; only then decrypts in place. A wrong tag leaves the
  // data untouched and fails with kind InvalidData.
  [[nodiscard]] base::VoidResult open(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data,
                        ConstAeadTag tag);

 private:
  ChaChaPoly1305(ChaChaRounds rounds, Nonce nonce, base::ByteView key, detail::MacCtx mac);
  // The cipher for one message (subkey and nonce resolved), positioned at
  // block 1, and the message's Poly1305 key taken from block 0.
  [[nodiscard]] base::Result<ChaChaCipher> start(base::ByteView nonce);
  [[nodiscard]] base::VoidResult compute_tag(base::ByteView aad, base::ByteView ciphertext, AeadTag tag);

  // Kept on the heap so that moves copy no key bytes; wiped when released.
  struct Secrets {
    std::array<std::uint8_t, kChaChaKeyLen> key{};
    std::array<std::uint8_t, kChaChaKeyLen> poly_key{};
    ~Secrets();
  };

  ChaChaRounds rounds_;
  Nonce nonce_;
  std::unique_ptr<Secrets> secrets_;
  detail::MacCtx mac_;
};

}  // namespace zelmio::core::crypto
