#pragma once
// The backend provider: the one the backend link's HTTPS client builds while
// the engine has not installed the default provider yet. Same nine suites,
// groups X25519MLKEM768 (our ML-KEM-768 joined with X25519), X25519,
// secp256r1, secp384r1, libcrypto's own HKDF and TLS1-PRF, ECDSA keys on
// P-256, P-384 and P-521, and libcrypto's generator.

#include <memory>

#include "tls/crypto/crypto.h"

namespace zelmio::tls::crypto {

class LibraryRandom final : public RandomSource {
 public:
  bool fill_random(std::span<std::uint8_t> out) const override;
  bool fips() const override { return false; }
};

CryptoProvider backend_crypto_provider(std::shared_ptr<const RandomSource> random = nullptr);

const Tls13CipherSuite& backend_tls13_suite(CipherSuite suite);
const Tls12CipherSuite& backend_tls12_suite(CipherSuite suite);

}  // namespace zelmio::tls::crypto
