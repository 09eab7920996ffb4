#pragma once
// HMAC, HKDF (RFC 5869) and the TLS 1.2 PRF (RFC 5246 section 5) as provider
// objects. The default provider builds HKDF and the PRF itself on HMAC whose
// keyed state is made once and copied per tag; the backend provider hands
// both to libcrypto's HKDF and TLS1-PRF functions. The bytes are the same.

#include <memory>

#include "tls/crypto/crypto.h"

namespace zelmio::tls::crypto {

class EvpHmac final : public HmacAlgorithm {
 public:
  explicit EvpHmac(HashAlgorithm hash) : hash_(hash) {}
  std::unique_ptr<HmacKey> hmac_key(base::ByteView key) const override;
  std::size_t hash_output_len() const override { return tls::hash_output_len(hash_); }
  HashAlgorithm hash() const override { return hash_; }
  bool fips() const override { return false; }

 private:
  HashAlgorithm hash_;
};

// Shared by both HKDF kinds: extraction from a finished key exchange.
class HkdfBase : public HkdfAlgorithm {
 public:
  explicit HkdfBase(HashAlgorithm hash) : hash_(hash) {}
  [[nodiscard]] TlsResult<std::unique_ptr<PrkExpander>> hkdf_extract_kx(std::optional<base::ByteView> salt,
                                                          std::unique_ptr<ActiveKeyExchange> kx,
                                                          base::ByteView peer_public_key) const override;
  std::unique_ptr<PrkExpander> hkdf_extract_zero(std::optional<base::ByteView> salt) const override;
  HashBlock hkdf_hmac_sign(const HashBlock& key, base::ByteView message) const override;
  HashAlgorithm hash() const override { return hash_; }

 protected:
  HashAlgorithm hash_;
};

// The default provider's: extract and expand on our HMAC.
class HmacHkdf final : public HkdfBase {
 public:
  using HkdfBase::HkdfBase;
  std::unique_ptr<PrkExpander> hkdf_extract_secret(std::optional<base::ByteView> salt,
                                                   base::ByteView secret) const override;
  std::unique_ptr<PrkExpander> hkdf_from_okm(const HashBlock& okm) const override;
  bool fips() const override { return false; }
};

// The backend provider's: libcrypto's HKDF.
class LibraryHkdf final : public HkdfBase {
 public:
  using HkdfBase::HkdfBase;
  std::unique_ptr<PrkExpander> hkdf_extract_secret(std::optional<base::ByteView> salt,
                                                   base::ByteView secret) const override;
  std::unique_ptr<PrkExpander> hkdf_from_okm(const HashBlock& okm) const override;
  bool fips() const override { return false; }
};

class PrfBase : public Tls12Prf {
 public:
  explicit PrfBase(HashAlgorithm hash) : hash_(hash) {}
  [[nodiscard]] TlsVoid prf_for_key_exchange(std::span<std::uint8_t, 48> out, std::unique_ptr<ActiveKeyExchange> kx,
                               base::ByteView peer_public_key, base::ByteView label,
                               base::ByteView seed) const override;
  bool fips() const override { return false; }

 protected:
  HashAlgorithm hash_;
};

// The default provider's: P_hash over our HMAC, label and seed never joined.
class HmacTls12Prf final : public PrfBase {
 public:
  using PrfBase::PrfBase;
  void prf_for_secret(std::span<std::uint8_t> out, base::ByteView secret, base::ByteView label,
                      base::ByteView seed) const override;
};

// The backend provider's: libcrypto's TLS1-PRF.
class LibraryTls12Prf final : public PrfBase {
 public:
  using PrfBase::PrfBase;
  void prf_for_secret(std::span<std::uint8_t> out, base::ByteView secret, base::ByteView label,
                      base::ByteView seed) const override;
};

}  // namespace zelmio::tls::crypto
