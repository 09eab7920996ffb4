/*
 * Assembles a crypto provider over libcrypto from a suite table, four key-exchange groups, ECDSA
 * checks, a random source and key-loading rules. The provider and the two lookups by suite code
 * draw on the same table. The random source goes to the X25519 and ML-KEM groups and to the
 * provider itself, while the two EcdhGroup objects are built without it.
 */
#include "tls/crypto/backend/provider.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

#include "tls/crypto/kdf.h"
#include "tls/crypto/kx.h"
#include "tls/crypto/signing.h"
#include "tls/crypto/suites.h"
#include "tls/crypto/verify_algorithms.h"

namespace zelmio::tls::crypto {

namespace {

using H = HashAlgorithm;

const LibraryHkdf kHkdf256(H::Sha256);
const LibraryHkdf kHkdf384(H::Sha384);
const LibraryTls12Prf kPrf256(H::Sha256);
const LibraryTls12Prf kPrf384(H::Sha384);

const SuiteTable& suites() {
  // A local static is built once, on the first call, even when several threads arrive together.
  static const SuiteTable table = make_suite_table(kHkdf256, kHkdf384, kPrf256, kPrf384);
  return table;
}

WebPkiSupportedAlgorithms algorithms() {
  namespace v = verify;
  // Each scheme lists its own curve first, then the other two with the same hash, because in TLS
  // 1.2 an ECDSA scheme code fixes the hash but not the curve.
  return verification_algorithms(
      {&v::ECDSA_P256_SHA256, &v::ECDSA_P256_SHA384, &v::ECDSA_P256_SHA512, &v::ECDSA_P384_SHA256,
       &v::ECDSA_P384_SHA384, &v::ECDSA_P384_SHA512, &v::ECDSA_P521_SHA256, &v::ECDSA_P521_SHA384,
       &v::ECDSA_P521_SHA512},
      {
          {SignatureScheme::ECDSA_NISTP384_SHA384,
           {&v::ECDSA_P384_SHA384, &v::ECDSA_P256_SHA384, &v::ECDSA_P521_SHA384}},
          {SignatureScheme::ECDSA_NISTP256_SHA256,
           {&v::ECDSA_P256_SHA256, &v::ECDSA_P384_SHA256, &v::ECDSA_P521_SHA256}},
          {SignatureScheme::ECDSA_NISTP521_SHA512,
           {&v::ECDSA_P521_SHA512, &v::ECDSA_P384_SHA512, &v::ECDSA_P256_SHA512}},
      });
}

}  // namespace

bool LibraryRandom::fill_random(std::span<std::uint8_t> out) const {
  while (!out.empty()) {
    // RAND_bytes counts in int, so a 3 GiB request is filled as 2147483647 and then 1073741825
    // bytes. After a failure the earlier chunks stay written, so the caller must discard the
    // buffer.
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

CryptoProvider backend_crypto_provider(std::shared_ptr<const RandomSource> random) {
  if (!random) random = std::make_shared<LibraryRandom>();
  auto x25519 = std::make_shared<X25519Group>(random);
  auto mlkem = std::make_shared<MlKem768Group>(random);
  return assemble_provider(
      suites(),
      {std::make_shared<HybridGroup>(x25519, mlkem, NamedGroup::X25519MLKEM768, kX25519MlKem768Layout), x25519,
       std::make_shared<EcdhGroup>(NamedGroup::secp256r1, evp::Curve::P256),
       std::make_shared<EcdhGroup>(NamedGroup::secp384r1, evp::Curve::P384)},
      algorithms(), random,
      KeyLoadRules{{SignatureScheme::ECDSA_NISTP256_SHA256, SignatureScheme::ECDSA_NISTP384_SHA384,
                    SignatureScheme::ECDSA_NISTP521_SHA512},
                   true});
}

const Tls13CipherSuite& backend_tls13_suite(CipherSuite suite) { return suites().find13(suite); }

const Tls12CipherSuite& backend_tls12_suite(CipherSuite suite) { return suites().find12(suite); }

}  // namespace zelmio::tls::crypto
