#pragma once
// The nine cipher suites both providers offer, in their order of
// preference. The record-protection objects are the same for both; each
// provider brings its own HKDF and TLS 1.2 PRF objects, which is all that
// differs between their suite tables.

#include <array>
#include <vector>

#include "tls/crypto/crypto.h"

namespace zelmio::tls::crypto {

struct SuiteTable {
  std::array<Tls13CipherSuite, 3> tls13;
  std::array<Tls12CipherSuite, 6> tls12;

  // Every suite, TLS 1.3 first.
  std::vector<SupportedCipherSuite> all() const;
  // A suite the table does not hold is a programming error and stops the
  // program.
  const Tls13CipherSuite& find13(CipherSuite suite) const;
  const Tls12CipherSuite& find12(CipherSuite suite) const;
};

// The objects must live as long as the table (providers keep both static).
SuiteTable make_suite_table(const HkdfAlgorithm& hkdf_sha256, const HkdfAlgorithm& hkdf_sha384,
                            const Tls12Prf& prf_sha256, const Tls12Prf& prf_sha384);

}  // namespace zelmio::tls::crypto
