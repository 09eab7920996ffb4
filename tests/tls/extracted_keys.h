#pragma once
// Opens one protected record with keys a connection handed out, through
// libcrypto's AEADs directly rather than the library's record layer, so that
// a test shows the keys, IVs and sequence numbers are the ones the records
// were really protected with.

#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "tls/crypto/crypto.h"

namespace zelmio::tests {

// `record` is one whole record, header included. TLS 1.3: the inner
// plaintext without its padding and content type; TLS 1.2: the plaintext.
// Nothing when the record does not open under these keys at `seq`.
inline std::optional<base::Bytes> open_with_extracted(const tls::TrafficKeys& keys, std::uint64_t seq, bool tls13,
                                                      base::ByteView record) {
  constexpr std::size_t kTag = 16;
  if (record.size() < 5 + kTag) return std::nullopt;
  base::ByteView header = record.first(5);
  base::ByteView payload = record.subspan(5);
  auto nonce = tls::nonce_for(keys.iv.bytes, seq);
  const EVP_CIPHER* cipher = keys.cipher == tls::TrafficKeys::Cipher::Aes128Gcm   ? EVP_aes_128_gcm()
                             : keys.cipher == tls::TrafficKeys::Cipher::Aes256Gcm ? EVP_aes_256_gcm()
                                                                                    : EVP_chacha20_poly1305();
  base::Bytes aad;
  if (tls13) {
    aad.assign(header.begin(), header.end());
  } else {
    if (keys.cipher != tls::TrafficKeys::Cipher::Chacha20Poly1305) {
      // The explicit half of a GCM nonce travels in front of the ciphertext.
      if (payload.size() < 8 + kTag || !std::equal(nonce.begin() + 4, nonce.end(), payload.begin())) return std::nullopt;
      payload = payload.subspan(8);
    }
    for (int i = 7; i >= 0; --i) aad.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    aad.insert(aad.end(), header.begin(), header.begin() + 3);
    std::size_t plain_len = payload.size() - kTag;
    aad.push_back(static_cast<std::uint8_t>(plain_len >> 8));
    aad.push_back(static_cast<std::uint8_t>(plain_len));
  }
  base::ByteView ciphertext = payload.first(payload.size() - kTag);
  base::Bytes tag(payload.end() - kTag, payload.end());
  base::Bytes out(ciphertext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, final_len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, keys.key.view().data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &final_len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(len + final_len));
  if (tls13) {
    while (!out.empty() && out.back() == 0) out.pop_back();
    if (out.empty()) return std::nullopt;
    out.pop_back();  // the content type
  }
  return out;
}

}  // namespace zelmio::tests
