/*
 * Encrypts and authenticates one message per call, using the ChaCha code for the keystream and
 * libcrypto for Poly1305. seal() and open() both begin with start(), which resolves the nonce,
 * stores the message's Poly1305 key in the shared secrets and returns a cipher; compute_tag() then
 * uses that key and wipes it. Because the key slot and the MAC context belong to the object, one
 * object can handle only one message at a time.
 */
#include "core/crypto/chacha_poly1305.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "base/bytes.h"

namespace zelmio::core::crypto {


base::Result<ChaChaPoly1305> ChaChaPoly1305::create(ChaChaRounds rounds, Nonce nonce, base::ByteView key) {
  const char* name = rounds == ChaChaRounds::R8 ? (nonce == Nonce::Ietf ? "ChaCha8-Poly1305" : "XChaCha8-Poly1305")
                                                : (nonce == Nonce::Ietf ? "ChaCha20-Poly1305" : "XChaCha20-Poly1305");
  // Must come before construction, as the constructor copies all of key into a 32-byte array
  // without checking.
  if (auto ok = detail::check_key_len(name, kChaChaKeyLen, key.size()); !ok) return std::unexpected(ok.error());
  auto mac = detail::fetch_poly1305();
  if (!mac) return std::unexpected(mac.error());
  detail::MacCtx ctx(EVP_MAC_CTX_new(*mac));
  if (!ctx) return std::unexpected(detail::openssl_error("Poly1305 context failed"));
  return ChaChaPoly1305(rounds, nonce, key, std::move(ctx));
}

ChaChaPoly1305::ChaChaPoly1305(ChaChaRounds rounds, Nonce nonce, base::ByteView key, detail::MacCtx mac)
    : rounds_(rounds), nonce_(nonce), secrets_(std::make_unique<Secrets>()), mac_(std::move(mac)) {
  std::copy(key.begin(), key.end(), secrets_->key.begin());
}

ChaChaPoly1305::Secrets::~Secrets() {
  base::secure_zero(key.data(), key.size());
  base::secure_zero(poly_key.data(), poly_key.size());
}

base::Result<ChaChaCipher> ChaChaPoly1305::start(base::ByteView nonce) {
  // The code below reads fixed numbers of nonce bytes, so a wrong length has to be turned away
  // first.
  if (nonce.size() != nonce_len()) {
    return base::fail(base::IoErrorKind::InvalidInput,
                      "nonce of " + std::to_string(nonce.size()) + " bytes, expected " + std::to_string(nonce_len()));
  }
  std::array<std::uint8_t, kChaChaKeyLen> subkey = secrets_->key;
  // Starts as zeros because the extended form fills only bytes 4-11 and needs the first four to
  // stay zero.
  std::array<std::uint8_t, kChaChaNonceLen> n{};
  if (nonce_ == Nonce::Extended) {
    subkey = hchacha(rounds_, secrets_->key, nonce.first<kHChaChaInputLen>());
    std::memcpy(n.data() + 4, nonce.data() + kHChaChaInputLen, 8);
  } else {
    std::memcpy(n.data(), nonce.data(), kChaChaNonceLen);
  }
  std::array<std::uint8_t, kChaChaBlockLen> block0;
  chacha_block(rounds_, subkey, 0, n, block0);
  std::memcpy(secrets_->poly_key.data(), block0.data(), kChaChaKeyLen);
  base::secure_zero(block0.data(), block0.size());
  // Starts at 1 because block 0 supplied the Poly1305 key; encrypting with that block would reuse
  // its bytes as keystream.
  ChaChaCipher cipher(rounds_, subkey, n, 1);
  base::secure_zero(subkey.data(), subkey.size());
  return cipher;
}

base::VoidResult ChaChaPoly1305::compute_tag(base::ByteView aad, base::ByteView ciphertext, AeadTag tag) {
  static constexpr std::uint8_t kZeros[16] = {};
  std::uint8_t lengths[16];
  base::store_le64(lengths, aad.size());
  base::store_le64(lengths + 8, ciphertext.size());
  // Zero bytes needed to reach a multiple of 16: 20 gives 12, and 32 gives 0 because the outer
  // remainder turns 16 into 0.
  auto pad = [](std::size_t n) { return (16 - n % 16) % 16; };
  std::size_t out_len = 0;
  bool ok = EVP_MAC_init(mac_.get(), secrets_->poly_key.data(), secrets_->poly_key.size(), nullptr) == 1 &&
            EVP_MAC_update(mac_.get(), aad.data(), aad.size()) == 1 &&
            EVP_MAC_update(mac_.get(), kZeros, pad(aad.size())) == 1 &&
            EVP_MAC_update(mac_.get(), ciphertext.data(), ciphertext.size()) == 1 &&
            EVP_MAC_update(mac_.get(), kZeros, pad(ciphertext.size())) == 1 &&
            EVP_MAC_update(mac_.get(), lengths, sizeof lengths) == 1 &&
            EVP_MAC_final(mac_.get(), tag.data(), &out_len, tag.size()) == 1 && out_len == kAeadTagLen;
  detail::clear_upper_vector_state();
  // Done before the result is checked, so the key is wiped on failure too. Each tag therefore
  // needs its own start() call first.
  base::secure_zero(secrets_->poly_key.data(), secrets_->poly_key.size());
  if (!ok) return std::unexpected(detail::openssl_error("Poly1305 failed"));
  return {};
}

base::VoidResult ChaChaPoly1305::seal(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data,
                                      AeadTag tag) {
  auto cipher = start(nonce);
  if (!cipher) return std::unexpected(cipher.error());
  // Encryption comes first because the tag covers the ciphertext. If the tag then fails, data has
  // already been changed.
  cipher->apply(data);
  return compute_tag(aad, data, tag);
}

base::VoidResult ChaChaPoly1305::open(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data,
                                      ConstAeadTag tag) {
  auto cipher = start(nonce);
  if (!cipher) return std::unexpected(cipher.error());
  std::array<std::uint8_t, kAeadTagLen> expected;
  if (auto ok = compute_tag(aad, data, expected); !ok) return ok;
  // A comparison that stopped at the first difference would show by its timing how many leading
  // tag bytes were right.
  if (!base::equal_in_constant_time(expected, tag)) {
    return base::fail(base::IoErrorKind::InvalidData, "authentication failed");
  }
  cipher->apply(data);
  return {};
}

}  // namespace zelmio::core::crypto
