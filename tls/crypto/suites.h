#pragma once
// What both providers build the same way: the nine cipher suites they
// offer, in their order of preference, the RSA and Ed25519 verification
// algorithms they accept, and the assembly of a provider from its parts.
// The record-protection objects are the same for both; each provider brings
// its own HKDF and TLS 1.2 PRF objects, key-exchange groups, ECDSA
// verification algorithms and key-loading rules.

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "tls/crypto/crypto.h"
#include "tls/crypto/signing.h"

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

using VerifyAlgorithms = std::vector<const SignatureVerificationAlgorithm*>;
using VerifyMapping = std::vector<std::pair<SignatureScheme, VerifyAlgorithms>>;

// The provider's ECDSA algorithms and their scheme mapping, followed by the
// Ed25519, RSA-PSS and RSA PKCS#1 ones both providers share.
WebPkiSupportedAlgorithms verification_algorithms(VerifyAlgorithms ecdsa, VerifyMapping ecdsa_mapping);

// A provider offering every suite of the table, with an EVP key provider
// that loads keys by the given rules.
CryptoProvider assemble_provider(const SuiteTable& suites, std::vector<std::shared_ptr<const SupportedKxGroup>> kx_groups,
                                 WebPkiSupportedAlgorithms algorithms, std::shared_ptr<const RandomSource> random,
                                 KeyLoadRules key_rules);

}  // namespace zelmio::tls::crypto
