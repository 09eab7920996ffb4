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

WebPkiSupportedAlgorithms algorithms() {
  namespace v = verify;
  WebPkiSupportedAlgorithms a;
  a.all = {&v::ECDSA_P256_SHA256, &v::ECDSA_P256_SHA384, &v::ECDSA_P384_SHA256, &v::ECDSA_P384_SHA384,
           &v::ED25519,           &v::RSA_PSS_SHA256,    &v::RSA_PSS_SHA384,    &v::RSA_PSS_SHA512,
           &v::RSA_PKCS1_SHA256,  &v::RSA_PKCS1_SHA384,  &v::RSA_PKCS1_SHA512,  &v::RSA_PKCS1_SHA256_ABSENT_PARAMS,
           &v::RSA_PKCS1_SHA384_ABSENT_PARAMS, &v::RSA_PKCS1_SHA512_ABSENT_PARAMS};
  a.mapping = {
      {SignatureScheme::ECDSA_NISTP384_SHA384, {&v::ECDSA_P384_SHA384, &v::ECDSA_P256_SHA384}},
      {SignatureScheme::ECDSA_NISTP256_SHA256, {&v::ECDSA_P256_SHA256, &v::ECDSA_P384_SHA256}},
      {SignatureScheme::ED25519, {&v::ED25519}},
      {SignatureScheme::RSA_PSS_SHA512, {&v::RSA_PSS_SHA512}},
      {SignatureScheme::RSA_PSS_SHA384, {&v::RSA_PSS_SHA384}},
      {SignatureScheme::RSA_PSS_SHA256, {&v::RSA_PSS_SHA256}},
      {SignatureScheme::RSA_PKCS1_SHA512, {&v::RSA_PKCS1_SHA512}},
      {SignatureScheme::RSA_PKCS1_SHA384, {&v::RSA_PKCS1_SHA384}},
      {SignatureScheme::RSA_PKCS1_SHA256, {&v::RSA_PKCS1_SHA256}},
  };
  return a;
}

}  // namespace

bool SystemRandom::fill_random(std::span<std::uint8_t> out) const {
  constexpr std::size_t kPiece = 4294967295u;
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), kPiece);
    if (!base::fill_random(out.first(n))) return false;
    out = out.subspan(n);
  }
  return true;
}

CryptoProvider default_crypto_provider(std::shared_ptr<const RandomSource> random) {
  if (!random) random = std::make_shared<SystemRandom>();
  CryptoProvider p;
  p.cipher_suites = suites().all();
  p.kx_groups = {std::make_shared<X25519Group>(random),
                 std::make_shared<EcdhGroup>(NamedGroup::secp256r1, evp::Curve::P256),
                 std::make_shared<EcdhGroup>(NamedGroup::secp384r1, evp::Curve::P384)};
  p.signature_verification_algorithms = algorithms();
  p.secure_random = random;
  p.key_provider = std::make_shared<EvpKeyProvider>(
      KeyLoadRules{{SignatureScheme::ECDSA_NISTP256_SHA256, SignatureScheme::ECDSA_NISTP384_SHA384}, false});
  return p;
}

const Tls13CipherSuite& default_tls13_suite(CipherSuite suite) { return suites().find13(suite); }

const Tls12CipherSuite& default_tls12_suite(CipherSuite suite) { return suites().find12(suite); }

}  // namespace zelmio::tls::crypto
