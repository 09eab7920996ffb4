/*
 * Assembles the default provider from process-wide tables and per-call lists. The HKDF and PRF
 * objects feed one suite table, built on the first call of suites() and then shared by
 * default_crypto_provider and the two suite look-ups. Each call of default_crypto_provider makes
 * new group objects and joins them with the verification table, the random source and the key load
 * rules.
 */
#include "tls/crypto/default/provider.h"

#include <cstdlib>

#include "base/clock.h"
#include "tls/crypto/kdf.h"
#include "tls/crypto/kx.h"
#include "tls/crypto/signing.h"
#include "tls/crypto/suites.h"
#include "tls/crypto/verify_algorithms.h"

namespace zelmio::tls::crypto {

namespace {

using H = HashAlgorithm;

const HmacHkdf kHkdf256(H::Sha256);
const HmacHkdf kHkdf384(H::Sha384);
const HmacTls12Prf kPrf256(H::Sha256);
const HmacTls12Prf kPrf384(H::Sha384);

const SuiteTable& suites() {
  static const SuiteTable table = make_suite_table(kHkdf256, kHkdf384, kPrf256, kPrf384);
  return table;
}

// Each scheme lists its namesake curve first, then the other curve with the same hash, so
// ECDSA_NISTP384_SHA384 can also be matched to a P-256 key.
WebPkiSupportedAlgorithms algorithms() {
  namespace v = verify;
  return verification_algorithms(
      {&v::ECDSA_P256_SHA256, &v::ECDSA_P256_SHA384, &v::ECDSA_P384_SHA256, &v::ECDSA_P384_SHA384},
      {
          {SignatureScheme::ECDSA_NISTP384_SHA384, {&v::ECDSA_P384_SHA384, &v::ECDSA_P256_SHA384}},
          {SignatureScheme::ECDSA_NISTP256_SHA256, {&v::ECDSA_P256_SHA256, &v::ECDSA_P384_SHA256}},
      });
}

}  // namespace

bool SystemRandom::fill_random(std::span<std::uint8_t> out) const {
  constexpr std::size_t kPiece = 4294967295u;
  while (!out.empty()) {
    // 5000000000 bytes are asked for as 4294967295 and then 705032705; an empty span asks for
    // nothing and succeeds.
    std::size_t n = std::min(out.size(), kPiece);
    if (!base::fill_random(out.first(n))) return false;
    out = out.subspan(n);
  }
  return true;
}

CryptoProvider default_crypto_provider(std::shared_ptr<const RandomSource> random) {
  if (!random) random = std::make_shared<SystemRandom>();
  return assemble_provider(suites(),
                           {std::make_shared<X25519Group>(random),
                            std::make_shared<EcdhGroup>(NamedGroup::secp256r1, evp::Curve::P256),
                            std::make_shared<EcdhGroup>(NamedGroup::secp384r1, evp::Curve::P384)},
                           algorithms(), random,
                           KeyLoadRules{{SignatureScheme::ECDSA_NISTP256_SHA256, SignatureScheme::ECDSA_NISTP384_SHA384},
                                        false});
}

const Tls13CipherSuite& default_tls13_suite(CipherSuite suite) { return suites().find13(suite); }

const Tls12CipherSuite& default_tls12_suite(CipherSuite suite) { return suites().find12(suite); }

}  // namespace zelmio::tls::crypto
