#pragma once
// The default provider: the process-wide provider of every engine
// connection. Nine suites (three TLS 1.3, six TLS 1.2 ECDHE AEAD suites),
// groups X25519, secp256r1, secp384r1, HKDF and the TLS 1.2 PRF built on our
// HMAC, ECDSA keys on P-256 and P-384.

#include <memory>

#include "tls/crypto/crypto.h"

namespace zelmio::tls::crypto {

// The operating system's generator (getrandom here, BCryptGenRandom on
// Windows), asked in pieces of at most 4294967295 bytes.
class SystemRandom final : public RandomSource {
 public:
  bool fill_random(std::span<std::uint8_t> out) const override;
  bool fips() const override { return false; }
};

// New lists each call; the suites and algorithm tables are static. A random
// source may be given in place of the system's (tests force failures so).
CryptoProvider default_crypto_provider(std::shared_ptr<const RandomSource> random = nullptr);

// The default provider's suites, for tests and for look-ups by name.
const Tls13CipherSuite& default_tls13_suite(CipherSuite suite);
const Tls12CipherSuite& default_tls12_suite(CipherSuite suite);

}  // namespace zelmio::tls::crypto
