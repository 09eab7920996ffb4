/*
 * Builds the suite table, the signature algorithm lists and the provider made from them.
 * make_suite_table fills the rows with pointers to the caller's HKDF and PRF objects and to the
 * file-scope record and QUIC objects below. SuiteTable::all then turns the rows into handles,
 * which assemble_provider puts into a CryptoProvider beside the caller's groups, algorithms and
 * random source. The scheme lists are built at program start, so another file's static initializer
 * must not call make_suite_table before they exist.
 */
#include "tls/crypto/suites.h"

#include <cstdlib>

#include "tls/crypto/quic_keys.h"
#include "tls/crypto/record_protection.h"
#include "tls/crypto/verify_algorithms.h"

namespace zelmio::tls::crypto {

namespace {

using evp::AeadCipher;
using H = HashAlgorithm;
using CS = CipherSuite;
using KX = KeyExchangeAlgorithm;

const EvpTls13Aead kAes128Tls13(AeadCipher::Aes128Gcm, never_fips);
const EvpTls13Aead kAes256Tls13(AeadCipher::Aes256Gcm, never_fips);
const EvpTls13Aead kChachaTls13(AeadCipher::Chacha20Poly1305, never_fips);
const EvpQuicKeyBuilder kAes128Quic(AeadCipher::Aes128Gcm, never_fips);
const EvpQuicKeyBuilder kAes256Quic(AeadCipher::Aes256Gcm, never_fips);
const EvpQuicKeyBuilder kChachaQuic(AeadCipher::Chacha20Poly1305, never_fips);
// One object per cipher serves both certificate kinds: kAes256Tls12 sits in the ECDSA and the RSA
// row for AES-256-GCM.
const EvpTls12Aead kAes128Tls12(AeadCipher::Aes128Gcm, never_fips);
const EvpTls12Aead kAes256Tls12(AeadCipher::Aes256Gcm, never_fips);
const EvpTls12Aead kChachaTls12(AeadCipher::Chacha20Poly1305, never_fips);

// Ed25519 belongs here because TLS 1.2 uses the ECDHE_ECDSA suites for Ed25519 certificates too.
const std::vector<SignatureScheme> kEcdsaSchemes = {SignatureScheme::ED25519, SignatureScheme::ECDSA_NISTP521_SHA512,
                                                    SignatureScheme::ECDSA_NISTP384_SHA384,
                                                    SignatureScheme::ECDSA_NISTP256_SHA256};
const std::vector<SignatureScheme> kRsaSchemes = {
    SignatureScheme::RSA_PSS_SHA512,   SignatureScheme::RSA_PSS_SHA384,   SignatureScheme::RSA_PSS_SHA256,
    SignatureScheme::RSA_PKCS1_SHA512, SignatureScheme::RSA_PKCS1_SHA384, SignatureScheme::RSA_PKCS1_SHA256};

constexpr auto kGcm = kAesGcmConfidentialityLimit;

}  // namespace

SuiteTable make_suite_table(const HkdfAlgorithm& hkdf_sha256, const HkdfAlgorithm& hkdf_sha384,
                            const Tls12Prf& prf_sha256, const Tls12Prf& prf_sha384) {
  // Hash and key derivation must agree within a row: a SHA384 suite takes H::Sha384 with
  // hkdf_sha384 or prf_sha384. Both HKDF parameters have one type, as have both PRF parameters, so
  // the compiler accepts them swapped. AES-GCM rows carry kGcm, ChaCha20 rows kUnlimited.
  return SuiteTable{
      {{
          {CS::TLS13_AES_256_GCM_SHA384, H::Sha384, &hkdf_sha384, &kAes256Tls13, kGcm, &kAes256Quic},
          {CS::TLS13_AES_128_GCM_SHA256, H::Sha256, &hkdf_sha256, &kAes128Tls13, kGcm, &kAes128Quic},
          {CS::TLS13_CHACHA20_POLY1305_SHA256, H::Sha256, &hkdf_sha256, &kChachaTls13, kUnlimited, &kChachaQuic},
      }},
      {{
          {CS::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, KX::ECDHE, kEcdsaSchemes, H::Sha384, &prf_sha384,
           &kAes256Tls12, kGcm},
          {CS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, KX::ECDHE, kEcdsaSchemes, H::Sha256, &prf_sha256,
           &kAes128Tls12, kGcm},
          {CS::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, KX::ECDHE, kEcdsaSchemes, H::Sha256, &prf_sha256,
           &kChachaTls12, kUnlimited},
          {CS::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, KX::ECDHE, kRsaSchemes, H::Sha384, &prf_sha384, &kAes256Tls12,
           kGcm},
          {CS::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, KX::ECDHE, kRsaSchemes, H::Sha256, &prf_sha256, &kAes128Tls12,
           kGcm},
          {CS::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, KX::ECDHE, kRsaSchemes, H::Sha256, &prf_sha256,
           &kChachaTls12, kUnlimited},
      }},
  };
}

std::vector<SupportedCipherSuite> SuiteTable::all() const {
  std::vector<SupportedCipherSuite> out;
  // The loop variable must stay a reference: &s is then the address of the table's own row, while
  // a copy would be gone after each turn.
  for (const auto& s : tls13) out.emplace_back(&s);
  for (const auto& s : tls12) out.emplace_back(&s);
  return out;
}

// The result refers into the table and is valid only while the table lives. A TLS 1.2 suite passed
// here matches no row and aborts.
const Tls13CipherSuite& SuiteTable::find13(CipherSuite suite) const {
  for (const auto& s : tls13) {
    if (s.suite == suite) return s;
  }
  std::abort();
}

const Tls12CipherSuite& SuiteTable::find12(CipherSuite suite) const {
  for (const auto& s : tls12) {
    if (s.suite == suite) return s;
  }
  std::abort();
}

// Both lists start with the caller's ECDSA entries, so three of them give thirteen algorithms in
// all. Empty arguments leave just the shared ones.
WebPkiSupportedAlgorithms verification_algorithms(VerifyAlgorithms ecdsa, VerifyMapping ecdsa_mapping) {
  namespace v = verify;
  WebPkiSupportedAlgorithms a;
  a.all = std::move(ecdsa);
  a.all.insert(a.all.end(), {&v::ED25519, &v::RSA_PSS_SHA256, &v::RSA_PSS_SHA384, &v::RSA_PSS_SHA512,
                             &v::RSA_PKCS1_SHA256, &v::RSA_PKCS1_SHA384, &v::RSA_PKCS1_SHA512,
                             &v::RSA_PKCS1_SHA256_ABSENT_PARAMS, &v::RSA_PKCS1_SHA384_ABSENT_PARAMS,
                             &v::RSA_PKCS1_SHA512_ABSENT_PARAMS});
  a.mapping = std::move(ecdsa_mapping);
  // The ABSENT_PARAMS variants are in the full list but get no scheme here, so looking up
  // RSA_PKCS1_SHA256 yields the plain variant alone.
  a.mapping.insert(a.mapping.end(), {
                                        {SignatureScheme::ED25519, {&v::ED25519}},
                                        {SignatureScheme::RSA_PSS_SHA512, {&v::RSA_PSS_SHA512}},
                                        {SignatureScheme::RSA_PSS_SHA384, {&v::RSA_PSS_SHA384}},
                                        {SignatureScheme::RSA_PSS_SHA256, {&v::RSA_PSS_SHA256}},
                                        {SignatureScheme::RSA_PKCS1_SHA512, {&v::RSA_PKCS1_SHA512}},
                                        {SignatureScheme::RSA_PKCS1_SHA384, {&v::RSA_PKCS1_SHA384}},
                                        {SignatureScheme::RSA_PKCS1_SHA256, {&v::RSA_PKCS1_SHA256}},
                                    });
  return a;
}

// The suite handles are made from addresses inside suites, so pass a table that outlives the
// provider, not a temporary. Each call makes a new key provider.
CryptoProvider assemble_provider(const SuiteTable& suites, std::vector<std::shared_ptr<const SupportedKxGroup>> kx_groups,
                                 WebPkiSupportedAlgorithms algorithms, std::shared_ptr<const RandomSource> random,
                                 KeyLoadRules key_rules) {
  CryptoProvider p;
  p.cipher_suites = suites.all();
  p.kx_groups = std::move(kx_groups);
  p.signature_verification_algorithms = std::move(algorithms);
  p.secure_random = std::move(random);
  p.key_provider = std::make_shared<EvpKeyProvider>(std::move(key_rules));
  return p;
}

}  // namespace zelmio::tls::crypto
