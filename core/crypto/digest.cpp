#include "core/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/evp_handles.h"
#include "core/crypto/evp_util.h"

namespace zelmio::core::crypto {

base::Result<std::array<std::uint8_t, kMd5Len>> md5(std::initializer_list<base::ByteView> parts) {
  auto md = detail::fetch_md5();
  if (!md) return std::unexpected(md.error());
  base::evp::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), *md, nullptr) != 1) {
    return std::unexpected(detail::openssl_error("MD5 init failed"));
  }
  for (auto part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return std::unexpected(detail::openssl_error("MD5 update failed"));
    }
  }
  std::array<std::uint8_t, kMd5Len> out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kMd5Len) {
    return std::unexpected(detail::openssl_error("MD5 final failed"));
  }
  return out;
}

namespace {

constexpr std::size_t kSha1Block = 64;
constexpr std::size_t kSha1Out = 20;

// SHA-1, fetched once: libcrypto's HKDF looks its digest and its HMAC up by
// name at every derivation, which costs more than the derivation itself
// when every connection of a line derives a subkey. HmacSha1 (a MAC context
// keyed with the digest's name) pays the same lookup at each key, hence the
// HMAC below over the fetched digest.
const EVP_MD* sha1_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

// HMAC-SHA1 (RFC 2104) of the parts under key, into out (20 bytes).
bool hmac_sha1(EVP_MD_CTX* ctx, const EVP_MD* md, base::ByteView key, std::initializer_list<base::ByteView> parts,
               std::uint8_t* out) {
  std::uint8_t block[kSha1Block] = {};
  unsigned int len = 0;
  if (key.size() > kSha1Block) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, block, &len) != 1) {
      return false;
    }
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[kSha1Block];
  std::uint8_t inner[kSha1Out];
  for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x36;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kSha1Block) == 1;
  for (auto part : parts) ok = ok && (part.empty() || EVP_DigestUpdate(ctx, part.data(), part.size()) == 1);
  ok = ok && EVP_DigestFinal_ex(ctx, inner, &len) == 1;
  for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kSha1Block) == 1 &&
       EVP_DigestUpdate(ctx, inner, kSha1Out) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  base::secure_zero(block, sizeof block);
  base::secure_zero(pad, sizeof pad);
  base::secure_zero(inner, sizeof inner);
  return ok;
}

}  // namespace

// HKDF (RFC 5869) over HMAC-SHA1: extract a pseudorandom key from ikm under
// salt (HKDF's zero salt when there is none), then expand it with info.
base::VoidResult hkdf_sha1(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                           std::span<std::uint8_t> out) {
  if (out.size() > 255 * kSha1Out) return base::fail(base::IoErrorKind::InvalidInput, "HKDF-SHA1 output too long");
  const EVP_MD* md = sha1_md();
  if (md == nullptr) return std::unexpected(detail::openssl_error("SHA1 is unavailable"));
  base::evp::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(detail::openssl_error("HKDF context failed"));
  static const std::uint8_t kZeroSalt[kSha1Out] = {};
  if (salt.empty()) salt = base::ByteView(kZeroSalt, kSha1Out);
  std::uint8_t prk[kSha1Out];
  std::uint8_t t[kSha1Out];
  bool ok = hmac_sha1(ctx.get(), md, salt, {ikm}, prk);
  std::size_t done = 0;
  for (std::uint8_t i = 1; ok && done < out.size(); ++i) {
    base::ByteView previous = i == 1 ? base::ByteView() : base::ByteView(t, kSha1Out);
    ok = hmac_sha1(ctx.get(), md, base::ByteView(prk, kSha1Out), {previous, info, base::ByteView(&i, 1)}, t);
    std::size_t n = std::min(kSha1Out, out.size() - done);
    if (ok) std::memcpy(out.data() + done, t, n);
    done += n;
  }
  base::secure_zero(prk, sizeof prk);
  base::secure_zero(t, sizeof t);
  if (!ok) {
    base::secure_zero(out.data(), out.size());
    return std::unexpected(detail::openssl_error("HKDF-SHA1 failed"));
  }
  return {};
}

}  // namespace zelmio::core::crypto
