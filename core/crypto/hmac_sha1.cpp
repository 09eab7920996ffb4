/*
 * Computes HMAC-SHA1 as a running state on libcrypto's MAC interface, and SHA-256 in one call over
 * two parts. A state is keyed once in create, fed by update, and read by finalising a duplicate of
 * its context. A null context marks a broken state: update ignores it, copying passes it on, and
 * value reports it as an error.
 */
#include "core/crypto/hmac_sha1.h"

#include <openssl/core_names.h>

#include "core/crypto/evp_util.h"

namespace zelmio::core::crypto {

namespace {

base::Result<EVP_MAC*> fetch_hmac() {
  // Fetched on the first call, with initialisation made thread-safe by the language; a failed
  // fetch stays null, so every later call fails too.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return std::unexpected(detail::openssl_error("HMAC unavailable"));
  return mac;
}

// A null result stands for a null source or a failed duplication. Copy constructors cannot return
// an error, so either case surfaces at the copy's next value().
base::evp::MacCtx dup(const base::evp::MacCtx& ctx) {
  return base::evp::MacCtx(ctx ? EVP_MAC_CTX_dup(ctx.get()) : nullptr);
}

}  // namespace

base::Result<HmacSha1> HmacSha1::create(base::ByteView key) {
  auto mac = fetch_hmac();
  if (!mac) return std::unexpected(mac.error());
  base::evp::MacCtx ctx(EVP_MAC_CTX_new(*mac));
  if (!ctx) return std::unexpected(detail::openssl_error("HMAC context failed"));
  // A writable array, because the parameter constructor takes a non-const pointer; the size 0
  // below makes it measure the string itself.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; libcrypto wants a non-null pointer for it.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* k = key.empty() ? &kNoKey : key.data();
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) {
    return std::unexpected(detail::openssl_error("HMAC-SHA1 init failed"));
  }
  return HmacSha1(std::move(ctx));
}

HmacSha1::HmacSha1(const HmacSha1& other) : ctx_(dup(other.ctx_)) {}

HmacSha1& HmacSha1::operator=(const HmacSha1& other) {
  if (this != &other) ctx_ = dup(other.ctx_);
  return *this;
}

void HmacSha1::update(base::ByteView data) {
  if (!ctx_ || data.empty()) return;
  if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
    (void)detail::openssl_error("HMAC-SHA1 update failed");
    // Dropping the context is what makes later value() calls fail, as update itself returns
    // nothing.
    ctx_.reset();
  }
}

base::Result<Sha1Digest> HmacSha1::value() const {
  base::evp::MacCtx copy = dup(ctx_);
  if (!copy) return std::unexpected(detail::openssl_error("HMAC-SHA1 state unusable"));
  Sha1Digest out{};
  std::size_t len = 0;
  if (EVP_MAC_final(copy.get(), out.data(), &len, out.size()) != 1 || len != kSha1Len) {
    return std::unexpected(detail::openssl_error("HMAC-SHA1 final failed"));
  }
  return out;
}

base::Result<std::array<std::uint8_t, 32>> sha256(base::ByteView a, base::ByteView b) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  base::evp::MdCtx ctx(EVP_MD_CTX_new());
  // The chain stops at the first failing step. No separator goes between the parts, so "ab" with
  // "c" hashes the same as "a" with "bc".
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(detail::openssl_error("SHA-256 failed"));
  }
  return out;
}

}  // namespace zelmio::core::crypto
