#include "tls/crypto/default/provider.h"

#include <cstdlib>

#include "base/clock.h"
#include "tls/crypto/kdf.h"
#include "tls/crypto/kx.h"
#include "tls/crypto/record_protection.h"
#include "tls/crypto/signing.h"
#include "tls/crypto/verify_algorithms.h"

namespace zelmio::tls::crypto {

namespace {

using evp::AeadCipher;
using H = HashAlgorithm;

const EvpTls13Aead kAes128Tls13(AeadCipher::Aes128Gcm, never_fips);
const EvpTls13Aead kAes256Tls13(AeadCipher::Aes256Gcm, never_fips);
const EvpTls13Aead kChachaTls13(AeadCipher::Chacha20Poly1305, never_fips);
const EvpTls12Aead kAes128Tls12(AeadCipher::Aes128Gcm, never_fips);
const EvpTls12Aead kAes256Tls12(AeadCipher::Aes256Gcm, never_fips);
const EvpTls12Aead kChachaTls12(AeadCipher::Chacha20Poly1305, never_fips);
const HmacHkdf kHkdf256(H::Sha256);
const HmacHkdf kHkdf384(H::Sha384);
const HmacTls12Prf kPrf256(H::Sha256);
const HmacTls12Prf kPrf384(H::Sha384);

const std::vector<SignatureScheme> kEcdsaSchemes = {SignatureScheme::ED25519, SignatureScheme::ECDSA_NISTP521_SHA512,
                                                    SignatureScheme::ECDSA_NISTP384_SHA384,
                                                    SignatureScheme::ECDSA_NISTP256_SHA256};
const std::vector<SignatureScheme> kRsaSchemes = {
    SignatureScheme::RSA_PSS_SHA512,   SignatureScheme::RSA_PSS_SHA384,   SignatureScheme::RSA_PSS_SHA256,
    SignatureScheme::RSA_PKCS1_SHA512, SignatureScheme::RSA_PKCS1_SHA384, SignatureScheme::RSA_PKCS1_SHA256};

constexpr auto kGcm = kAesGcmConfidentialityLimit;
using CS = CipherSuite;
using KX = KeyExchangeAlgorithm;

const Tls13CipherSuite kTls13[] = {
    {CS::TLS13_AES_256_GCM_SHA384, H::Sha384, &kHkdf384, &kAes256Tls13, kGcm},
    {CS::TLS13_AES_128_GCM_SHA256, H::Sha256, &kHkdf256, &kAes128Tls13, kGcm},
    {CS::TLS13_CHACHA20_POLY1305_SHA256, H::Sha256, &kHkdf256, &kChachaTls13, kUnlimited},
};

const Tls12CipherSuite kTls12[] = {
    {CS::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, KX::ECDHE, kEcdsaSchemes, H::Sha384, &kPrf384, &kAes256Tls12, kGcm},
    {CS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, KX::ECDHE, kEcdsaSchemes, H::Sha256, &kPrf256, &kAes128Tls12, kGcm},
    {CS::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, KX::ECDHE, kEcdsaSchemes, H::Sha256, &kPrf256, &kChachaTls12,
     kUnlimited},
    {CS::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, KX::ECDHE, kRsaSchemes, H::Sha384, &kPrf384, &kAes256Tls12, kGcm},
    {CS::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, KX::ECDHE, kRsaSchemes, H::Sha256, &kPrf256, &kAes128Tls12, kGcm},
    {CS::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, KX::ECDHE, kRsaSchemes, H::Sha256, &kPrf256, &kChachaTls12,
     kUnlimited},
};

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
  for (const auto& s : kTls13) p.cipher_suites.emplace_back(&s);
  for (const auto& s : kTls12) p.cipher_suites.emplace_back(&s);
  p.kx_groups = {std::make_shared<X25519Group>(random),
                 std::make_shared<EcdhGroup>(NamedGroup::secp256r1, evp::Curve::P256),
                 std::make_shared<EcdhGroup>(NamedGroup::secp384r1, evp::Curve::P384)};
  p.signature_verification_algorithms = algorithms();
  p.secure_random = random;
  p.key_provider = std::make_shared<EvpKeyProvider>(
      KeyLoadRules{{SignatureScheme::ECDSA_NISTP256_SHA256, SignatureScheme::ECDSA_NISTP384_SHA384}, false});
  return p;
}

const Tls13CipherSuite& default_tls13_suite(CipherSuite suite) {
  for (const auto& s : kTls13) {
    if (s.suite == suite) return s;
  }
  std::abort();
}

const Tls12CipherSuite& default_tls12_suite(CipherSuite suite) {
  for (const auto& s : kTls12) {
    if (s.suite == suite) return s;
  }
  std::abort();
}

}  // namespace zelmio::tls::crypto
