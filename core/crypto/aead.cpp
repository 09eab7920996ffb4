/*
 * Seals and opens messages in place with one of six AEADs, chosen when the object is created.
 * create() checks the key length and builds either a keyed libcrypto context or the project's own
 * ChaCha object. seal() and open() check the nonce length and then go to whichever of the two is
 * held, with evp_run doing the libcrypto work for both directions. A libcrypto context is reused
 * and changed by each message, so calls on one object must not overlap.
 */
#include "core/crypto/aead.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>

namespace zelmio::core::crypto {

namespace {

struct Facts {
  std::string_view name;
  std::uint8_t key_len;
  std::uint8_t nonce_len;
  const char* evp_name;  // null: our own ChaCha
};

// Indexed by the enum's value, so the rows must stay in the order of AeadAlgorithm.
constexpr Facts kAeadAlgorithms[] = {
    {"AES-128-GCM", 16, 12, "AES-128-GCM"},
    {"AES-256-GCM", 32, 12, "AES-256-GCM"},
    {"ChaCha20-Poly1305", 32, 12, "ChaCha20-Poly1305"},
    {"ChaCha8-Poly1305", 32, 12, nullptr},
    {"XChaCha20-Poly1305", 32, 24, nullptr},
    {"XChaCha8-Poly1305", 32, 24, nullptr},
};

const Facts& facts(AeadAlgorithm a) { return kAeadAlgorithms[static_cast<std::size_t>(a)]; }

}  // namespace

std::string_view aead_name(AeadAlgorithm algorithm) { return facts(algorithm).name; }
std::size_t aead_key_len(AeadAlgorithm algorithm) { return facts(algorithm).key_len; }
std::size_t aead_nonce_len(AeadAlgorithm algorithm) { return facts(algorithm).nonce_len; }

base::Result<Aead> Aead::create(AeadAlgorithm algorithm, base::ByteView key) {
  const Facts& f = facts(algorithm);
  if (auto ok = detail::check_key_len(f.name, f.key_len, key.size()); !ok) return std::unexpected(ok.error());
  if (f.evp_name == nullptr) {
    // Only the three rows with a null evp_name get here: ChaCha8 takes 8 rounds with the 12-byte
    // nonce, XChaCha8 8 rounds with 24 bytes, XChaCha20 20 rounds with 24 bytes.
    auto rounds = algorithm == AeadAlgorithm::XChaCha20Poly1305 ? ChaChaRounds::R20 : ChaChaRounds::R8;
    auto nonce = algorithm == AeadAlgorithm::ChaCha8Poly1305 ? ChaChaPoly1305::Nonce::Ietf
                                                             : ChaChaPoly1305::Nonce::Extended;
    auto own = ChaChaPoly1305::create(rounds, nonce, key);
    if (!own) return std::unexpected(own.error());
    return Aead(algorithm, std::move(*own));
  }
  // Every connection of a line makes two of these: the fetched cipher is
  // kept per algorithm, without the process-wide lock of the fetch cache.
  static std::array<std::atomic<const EVP_CIPHER*>, std::size(kAeadAlgorithms)> fetched{};
  auto& slot = fetched[static_cast<std::size_t>(algorithm)];
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // cipher behind it. Two threads may both find null and both fetch; each goes on with its own
  // result. A failed fetch stores nothing and is tried again next time.
  const EVP_CIPHER* evp = slot.load(std::memory_order_acquire);
  if (evp == nullptr) {
    auto cipher = detail::fetch_cipher(f.evp_name);
    if (!cipher) return std::unexpected(cipher.error());
    evp = *cipher;
    slot.store(evp, std::memory_order_release);
  }
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Keyed once; every message then only sets its nonce and direction.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), evp, key.data(), nullptr, 1, nullptr) != 1) {
    return std::unexpected(detail::openssl_error(std::string(f.name) + " init failed"));
  }
  return Aead(algorithm, std::move(ctx));
}

base::VoidResult Aead::evp_run(EVP_CIPHER_CTX* ctx, bool encrypt, base::ByteView nonce, base::ByteView aad,
                               std::span<std::uint8_t> data, std::span<std::uint8_t, kAeadTagLen> tag) {
  // The EVP calls take lengths as int, so a larger size would not survive the casts below.
  if (data.size() > INT_MAX || aad.size() > INT_MAX) {
    return base::fail(base::IoErrorKind::InvalidInput, "AEAD message too long");
  }
  int len = 0;
  // Null cipher and key keep those set in create().
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return std::unexpected(detail::openssl_error("AEAD nonce setup failed"));
  }
  // A null output pointer marks the input as associated data, which must go in before the message.
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(detail::openssl_error("AEAD associated data failed"));
  }
  if (!data.empty() &&
      EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    return std::unexpected(detail::openssl_error("AEAD update failed"));
  }
  // When decrypting, the expected tag has to be in place before the final call, which does the
  // comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag.data()) != 1) {
    return std::unexpected(detail::openssl_error("AEAD tag setup failed"));
  }
  // These modes put out nothing at the final step, but the call still wants a buffer.
  std::uint8_t scratch[16];
  const bool final_ok = EVP_CipherFinal_ex(ctx, scratch, &len) == 1;
  detail::clear_upper_vector_state();
  if (!final_ok) {
    if (encrypt) return std::unexpected(detail::openssl_error("AEAD final failed"));
    // The update above has already written plaintext over the data, before the tag was checked.
    base::secure_zero(data.data(), data.size());
    detail::openssl_error("");  // drop the queued reason; a wrong tag is an ordinary outcome
    return base::fail(base::IoErrorKind::InvalidData, "authentication failed");
  }
  // The tag exists only once the final call has succeeded.
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag.data()) != 1) {
    return std::unexpected(detail::openssl_error("AEAD tag read failed"));
  }
  return {};
}

base::VoidResult Aead::seal(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data, AeadTag tag) {
  // EVP gets the nonce as a bare pointer, so a short one would be read past its end.
  if (nonce.size() != nonce_len()) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(aead_name(algorithm_)) + " needs a nonce of " +
                                                           std::to_string(nonce_len()) + " bytes");
  }
  if (auto* own = std::get_if<ChaChaPoly1305>(&impl_)) return own->seal(nonce, aad, data, tag);
  return evp_run(std::get<detail::CipherCtx>(impl_).get(), true, nonce, aad, data, tag);
}

base::VoidResult Aead::open(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data,
                            ConstAeadTag tag) {
  if (nonce.size() != nonce_len()) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(aead_name(algorithm_)) + " needs a nonce of " +
                                                           std::to_string(nonce_len()) + " bytes");
  }
  if (auto* own = std::get_if<ChaChaPoly1305>(&impl_)) {
    auto r = own->open(nonce, aad, data, tag);
    // Wiped here to match evp_run; other errors leave the data as the ChaCha object left it.
    if (!r && r.error().kind() == base::IoErrorKind::InvalidData) base::secure_zero(data.data(), data.size());
    return r;
  }
  // evp_run takes a writable tag because sealing writes it, so the caller's const tag is copied.
  std::array<std::uint8_t, kAeadTagLen> t;
  std::memcpy(t.data(), tag.data(), kAeadTagLen);
  return evp_run(std::get<detail::CipherCtx>(impl_).get(), false, nonce, aad, data, t);
}

}  // namespace zelmio::core::crypto
