#include "core/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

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

base::VoidResult hkdf_sha1(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                           std::span<std::uint8_t> out) {
  auto kdf = detail::fetch_hkdf();
  if (!kdf) return std::unexpected(kdf.error());
  base::evp::KdfCtx ctx(EVP_KDF_CTX_new(*kdf));
  if (!ctx) return std::unexpected(detail::openssl_error("HKDF context failed"));
  char digest[] = "SHA1";
  // libcrypto takes the buffers through non-const pointers but only reads them.
  auto* k = const_cast<std::uint8_t*>(ikm.data());
  auto* s = const_cast<std::uint8_t*>(salt.data());
  auto* i = const_cast<std::uint8_t*>(info.data());
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k, ikm.size());
  // An absent salt is HKDF's zero salt; libcrypto wants it left out rather than empty.
  if (!salt.empty()) *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s, salt.size());
  if (!info.empty()) *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i, info.size());
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(detail::openssl_error("HKDF-SHA1 failed"));
  }
  return {};
}

}  // namespace zelmio::core::crypto
