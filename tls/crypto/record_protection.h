#pragma once
// Record protection over libcrypto's AEADs, shared by both providers: the
// TLS 1.3 scheme (RFC 8446 section 5.2-5.4: inner content type, additional
// data from the outer header, no padding sent) and the TLS 1.2 AEAD scheme
// (RFC 5246 section 6.2.3.3 with RFC 5288 explicit nonces for AES-GCM and
// RFC 7905 for ChaCha20-Poly1305). The providers' AEAD objects differ only
// in their FIPS answers.

#include <memory>

#include "tls/crypto/crypto.h"
#include "tls/crypto/evp.h"

namespace zelmio::tls::crypto {

class EvpTls13Aead final : public Tls13Aead {
 public:
  EvpTls13Aead(evp::AeadCipher cipher, bool (*fips)()) : cipher_(cipher), fips_(fips) {}
  std::unique_ptr<RecordEncrypter> aead_encrypter(AeadKey& key, const Iv& iv) const override;
  std::unique_ptr<RecordDecrypter> aead_decrypter(AeadKey& key, const Iv& iv) const override;
  std::size_t key_len() const override { return evp::aead_key_len(cipher_); }
  TrafficKeys extract_keys(const AeadKey& key, const Iv& iv) const override;
  bool fips() const override { return fips_(); }

 private:
  evp::AeadCipher cipher_;
  bool (*fips_)();
};

class EvpTls12Aead final : public Tls12Aead {
 public:
  EvpTls12Aead(evp::AeadCipher cipher, bool (*fips)()) : cipher_(cipher), fips_(fips) {}
  std::unique_ptr<RecordEncrypter> tls12_encrypter(AeadKey& key, base::ByteView fixed_iv,
                                                   base::ByteView explicit_nonce) const override;
  std::unique_ptr<RecordDecrypter> tls12_decrypter(AeadKey& key, base::ByteView fixed_iv) const override;
  KeyBlockLayout key_block_layout() const override;
  TrafficKeys tls12_extract_keys(const AeadKey& key, base::ByteView fixed_iv,
                                 base::ByteView explicit_nonce) const override;
  bool fips() const override { return fips_(); }

 private:
  evp::AeadCipher cipher_;
  bool (*fips_)();
};

inline bool never_fips() { return false; }

}  // namespace zelmio::tls::crypto
