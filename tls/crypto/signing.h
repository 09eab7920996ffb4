#pragma once
// Client-authentication keys over libcrypto, shared by both providers: RSA
// (PKCS#1 v1.5 and PSS), ECDSA and Ed25519 signing keys and their signers,
// and the loader that tells a private key's kind from its DER document.
// What differs between the providers is a small set of rules.

#include <memory>
#include <vector>

#include "tls/crypto/crypto.h"
#include "tls/crypto/evp.h"

namespace zelmio::tls::crypto {

struct KeyLoadRules {
  // ECDSA schemes tried in order; each names its curve.
  std::vector<SignatureScheme> ecdsa_schemes;
  // Refuse RSA moduli outside 2048..8192 bits.
  bool bound_rsa_size = false;
};

[[nodiscard]] TlsResult<std::shared_ptr<SigningKey>> load_signing_key(const PrivateKeyDocument& key, const KeyLoadRules& rules);

// Makes the ECDSA key of one scheme from a PKCS#8 or SEC1 document; the
// error is a text for the loader to discard.
[[nodiscard]] std::expected<std::shared_ptr<SigningKey>, std::string> ecdsa_signing_key(const PrivateKeyDocument& key,
                                                                           SignatureScheme scheme);

class EvpKeyProvider final : public KeyProvider {
 public:
  explicit EvpKeyProvider(KeyLoadRules rules) : rules_(std::move(rules)) {}
  [[nodiscard]] TlsResult<std::shared_ptr<SigningKey>> load_private_key(PrivateKeyDocument key) const override {
    return load_signing_key(key, rules_);
  }
  bool fips() const override { return false; }

 private:
  KeyLoadRules rules_;
};

}  // namespace zelmio::tls::crypto
