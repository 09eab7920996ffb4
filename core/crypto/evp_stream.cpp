/*
 * Builds a keyed libcrypto cipher context and runs data through it in place. create checks the key
 * and IV lengths before init, because libcrypto gets bare pointers and would read past a short
 * buffer. apply then advances that one context, so bytes must arrive in stream order.
 */
#include "core/crypto/evp_stream.h"

#include <climits>
#include <string>

namespace zelmio::core::crypto {

base::Result<EvpStreamCipher> EvpStreamCipher::create(std::string_view algorithm, base::ByteView key,
                                                      base::ByteView iv, CipherDirection direction) {
  auto cipher = detail::fetch_cipher(algorithm);
  if (!cipher) return std::unexpected(cipher.error());
  const std::string name(algorithm);
  if (auto ok = detail::check_key_len(name, static_cast<std::size_t>(EVP_CIPHER_get_key_length(*cipher)),
                                      key.size());
      !ok) {
    return std::unexpected(ok.error());
  }
  if (static_cast<std::size_t>(EVP_CIPHER_get_iv_length(*cipher)) != iv.size()) {
    return base::fail(base::IoErrorKind::InvalidInput,
                      name + " needs an IV of " + std::to_string(EVP_CIPHER_get_iv_length(*cipher)) +
                          " bytes, got " + std::to_string(iv.size()));
  }
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(detail::openssl_error(name + " context failed"));
  int enc = direction == CipherDirection::Encrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx.get(), *cipher, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(detail::openssl_error(name + " init failed"));
  }
  return EvpStreamCipher(std::move(ctx));
}

base::VoidResult EvpStreamCipher::apply(std::span<std::uint8_t> data) {
  // libcrypto takes the length as an int, so long data goes in steps of 1 GiB; 3 GiB takes three
  // passes.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kStep);
    int out_len = 0;
    // A stream mode returns as many bytes as it was given, so a different count is an error. On
    // failure, earlier steps stay transformed.
    if (EVP_CipherUpdate(ctx_.get(), data.data(), &out_len, data.data(), static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(out_len) != n) {
      return std::unexpected(detail::openssl_error("stream cipher update failed"));
    }
    data = data.subspan(n);
  }
  return {};
}

}  // namespace zelmio::core::crypto
