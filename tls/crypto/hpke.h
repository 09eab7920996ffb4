#pragma once
// Hybrid public key encryption (RFC 9180), base mode, over libcrypto: the
// seal we put an encrypted ClientHello under, and the matching open for the
// side that holds the private key. KEM DHKEM(X25519, HKDF-SHA256); KDFs
// HKDF-SHA256/384/512; AEADs AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and
// export-only.
//
//   auto suite = Hpke::find({HpkeKem::DHKEM_X25519_HKDF_SHA256, {kdf, aead}});
//   auto sealer = suite->setup_sealer(info, server_public_key, random);
//   send(sealer->enc, sealer->context.seal(aad, plaintext));
//
// A context counts its messages; it is used by one owner at a time. Keys and
// secrets are wiped when a context is destroyed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/secret.h"
#include "tls/crypto/crypto.h"
#include "tls/msgs/ech.h"

namespace zelmio::tls::crypto {

struct HpkeSuite {
  HpkeKem kem{};
  msgs::HpkeSymmetricCipherSuite sym;
  bool operator==(const HpkeSuite&) const = default;
};

struct HpkeKeyPair {
  base::SecretBytes private_key;
  base::Bytes public_key;
};

// The keys of one set-up, as RFC 9180 names them; tests compare them with
// published values.
struct HpkeSecrets {
  base::SecretBytes shared_secret;
  base::SecretBytes key;
  base::Bytes base_nonce;
  base::SecretBytes exporter_secret;
};

class HpkeContext {
 public:
  explicit HpkeContext(HpkeSuite suite, HpkeSecrets secrets);
  // The ciphertext with its tag. Fails (EncryptError) with the export-only
  // AEAD and once the sequence number is spent.
  [[nodiscard]] TlsResult<base::Bytes> seal(base::ByteView aad, base::ByteView plaintext);
  // DecryptError on a wrong tag, the export-only AEAD or a spent sequence.
  [[nodiscard]] TlsResult<base::Bytes> open(base::ByteView aad, base::ByteView ciphertext);
  // A secret of `length` bytes bound to `exporter_context`; General when the
  // length is above 255 hash lengths.
  [[nodiscard]] TlsResult<base::SecretBytes> export_secret(base::ByteView exporter_context, std::size_t length) const;
  const HpkeSecrets& secrets() const { return secrets_; }
  std::uint64_t sequence() const { return seq_; }

 private:
  base::Bytes nonce() const;
  HpkeSuite suite_;
  HpkeSecrets secrets_;
  std::uint64_t seq_ = 0;
};

struct HpkeSealer {
  base::Bytes enc;
  std::unique_ptr<HpkeContext> context;
};

class Hpke {
 public:
  // The suite when we can run it, else nothing.
  static std::optional<Hpke> find(HpkeSuite suite);
  HpkeSuite suite() const { return suite_; }

  [[nodiscard]] TlsResult<HpkeKeyPair> generate_key_pair(const RandomSource& random) const;
  // RFC 9180 DeriveKeyPair.
  [[nodiscard]] TlsResult<HpkeKeyPair> derive_key_pair(base::ByteView ikm) const;
  // Encapsulates to the recipient's public key under a fresh ephemeral key.
  // A public key of the wrong size or of low order is refused (General).
  [[nodiscard]] TlsResult<HpkeSealer> setup_sealer(base::ByteView info, base::ByteView recipient_public_key,
                                                   const RandomSource& random) const;
  // The same with the ephemeral key derived from `ikm_e` (fixed test inputs).
  [[nodiscard]] TlsResult<HpkeSealer> setup_sealer_derand(base::ByteView info, base::ByteView recipient_public_key,
                                                          base::ByteView ikm_e) const;
  [[nodiscard]] TlsResult<std::unique_ptr<HpkeContext>> setup_opener(base::ByteView info, base::ByteView enc,
                                                                     base::ByteView recipient_private_key) const;

 private:
  explicit Hpke(HpkeSuite suite) : suite_(suite) {}
  [[nodiscard]] TlsResult<HpkeSealer> encap(base::ByteView info, base::ByteView pk_r, HpkeKeyPair ephemeral) const;
  HpkeSuite suite_;
};

}  // namespace zelmio::tls::crypto
