#pragma once
// The QUIC key builder both providers attach to their TLS 1.3 suites: packet
// keys over the suite's AEAD and header keys over AES-ECB or ChaCha20, with
// the limits of RFC 9001 section 6.6.

#include <cstdint>

#include "tls/crypto/evp.h"
#include "tls/crypto/quic.h"

namespace zelmio::tls::crypto {

class EvpQuicKeyBuilder final : public QuicKeyBuilder {
 public:
  EvpQuicKeyBuilder(evp::AeadCipher cipher, bool (*fips)()) : cipher_(cipher), fips_(fips) {}
  std::unique_ptr<QuicPacketKey> make_packet_key(AeadKey& key, const Iv& iv) const override;
  std::unique_ptr<QuicHeaderProtectionKey> make_header_key(AeadKey& key) const override;
  std::size_t aead_key_length() const override { return evp::aead_key_len(cipher_); }
  bool fips_mode() const override { return fips_(); }

  std::uint64_t confidentiality_limit() const;
  std::uint64_t integrity_limit() const;

 private:
  evp::AeadCipher cipher_;
  bool (*fips_)();
};

}  // namespace zelmio::tls::crypto
