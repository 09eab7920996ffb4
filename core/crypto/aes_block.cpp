/*
 * Encrypts or decrypts single 16-byte AES blocks in place. create() picks the ECB cipher by key
 * length and keys one context per direction; encrypt() and decrypt() then share run(), with no key
 * setup per block.
 */
#include "core/crypto/aes_block.h"

#include <string>

namespace zelmio::core::crypto {

base::Result<AesBlock> AesBlock::create(base::ByteView key) {
  const char* name = nullptr;
  switch (key.size()) {
    case 16: name = "AES-128-ECB"; break;
    case 24: name = "AES-192-ECB"; break;
    case 32: name = "AES-256-ECB"; break;
    default:
      return base::fail(base::IoErrorKind::InvalidInput,
                        "AES needs a key of 16, 24 or 32 bytes, got " + std::to_string(key.size()));
  }
  auto cipher = detail::fetch_cipher(name);
  if (!cipher) return std::unexpected(cipher.error());
  detail::CipherCtx enc(EVP_CIPHER_CTX_new());
  detail::CipherCtx dec(EVP_CIPHER_CTX_new());
  // Padding is off because a padded decrypt holds back the last full block, and run() would get 0
  // bytes instead of 16.
  if (!enc || !dec || EVP_CipherInit_ex2(enc.get(), *cipher, key.data(), nullptr, 1, nullptr) != 1 ||
      EVP_CipherInit_ex2(dec.get(), *cipher, key.data(), nullptr, 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(enc.get(), 0) != 1 || EVP_CIPHER_CTX_set_padding(dec.get(), 0) != 1) {
    return std::unexpected(detail::openssl_error("AES block init failed"));
  }
  return AesBlock(std::move(enc), std::move(dec));
}

base::VoidResult AesBlock::run(EVP_CIPHER_CTX* ctx, AesBlockSpan block) {
  int out_len = 0;
  // No final call is needed: ECB carries nothing from block to block, and a whole block comes out
  // at once.
  if (EVP_CipherUpdate(ctx, block.data(), &out_len, block.data(), kAesBlockLen) != 1 ||
      out_len != kAesBlockLen) {
    return std::unexpected(detail::openssl_error("AES block failed"));
  }
  return {};
}

base::VoidResult AesBlock::encrypt(AesBlockSpan block) { return run(enc_.get(), block); }
base::VoidResult AesBlock::decrypt(AesBlockSpan block) { return run(dec_.get(), block); }

}  // namespace zelmio::core::crypto
