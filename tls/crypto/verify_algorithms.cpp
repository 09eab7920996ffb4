/*
 * Defines the constant descriptions of the signature algorithms, each a row of printed name, key
 * kind, hash, padding, a flag and a minimum RSA size. Other code refers to them by address, as
 * verification_algorithms does. This include must stay: a namespace-scope const is local to its
 * file unless an earlier extern declaration, here from the header, makes it visible elsewhere.
 */
#include "tls/crypto/verify_algorithms.h"

namespace zelmio::tls::crypto::verify {

namespace {
using K = Alg::Key;
using P = Alg::Padding;
using H = HashAlgorithm;
// Goes into every RSA row below; the ECDSA and Ed25519 rows pass 0.
constexpr unsigned kMinRsaBits = 2048;
}  // namespace

// Curve and hash vary independently, so three curves and three hashes make nine rows.
const Alg ECDSA_P256_SHA256{"ECDSA_P256_SHA256", K::EcP256, H::Sha256, P::None, false, 0};
const Alg ECDSA_P256_SHA384{"ECDSA_P256_SHA384", K::EcP256, H::Sha384, P::None, false, 0};
const Alg ECDSA_P256_SHA512{"ECDSA_P256_SHA512", K::EcP256, H::Sha512, P::None, false, 0};
const Alg ECDSA_P384_SHA256{"ECDSA_P384_SHA256", K::EcP384, H::Sha256, P::None, false, 0};
const Alg ECDSA_P384_SHA384{"ECDSA_P384_SHA384", K::EcP384, H::Sha384, P::None, false, 0};
const Alg ECDSA_P384_SHA512{"ECDSA_P384_SHA512", K::EcP384, H::Sha512, P::None, false, 0};
const Alg ECDSA_P521_SHA256{"ECDSA_P521_SHA256", K::EcP521, H::Sha256, P::None, false, 0};
const Alg ECDSA_P521_SHA384{"ECDSA_P521_SHA384", K::EcP521, H::Sha384, P::None, false, 0};
const Alg ECDSA_P521_SHA512{"ECDSA_P521_SHA512", K::EcP521, H::Sha512, P::None, false, 0};
// SHA-512 is part of Ed25519 itself, not a separate choice.
const Alg ED25519{"ED25519", K::Ed25519, H::Sha512, P::None, false, 0};
const Alg RSA_PSS_SHA256{"RSA_PSS_2048_8192_SHA256_LEGACY_KEY", K::Rsa, H::Sha256, P::Pss, false, kMinRsaBits};
const Alg RSA_PSS_SHA384{"RSA_PSS_2048_8192_SHA384_LEGACY_KEY", K::Rsa, H::Sha384, P::Pss, false, kMinRsaBits};
const Alg RSA_PSS_SHA512{"RSA_PSS_2048_8192_SHA512_LEGACY_KEY", K::Rsa, H::Sha512, P::Pss, false, kMinRsaBits};
const Alg RSA_PKCS1_SHA256{"RSA_PKCS1_2048_8192_SHA256", K::Rsa, H::Sha256, P::Pkcs1, true, kMinRsaBits};
const Alg RSA_PKCS1_SHA384{"RSA_PKCS1_2048_8192_SHA384", K::Rsa, H::Sha384, P::Pkcs1, true, kMinRsaBits};
const Alg RSA_PKCS1_SHA512{"RSA_PKCS1_2048_8192_SHA512", K::Rsa, H::Sha512, P::Pkcs1, true, kMinRsaBits};
// Besides the name, only the flag differs from RSA_PKCS1_SHA256: false here, true there.
const Alg RSA_PKCS1_SHA256_ABSENT_PARAMS{"RSA_PKCS1_2048_8192_SHA256_ABSENT_PARAMS", K::Rsa, H::Sha256, P::Pkcs1,
                                         false, kMinRsaBits};
const Alg RSA_PKCS1_SHA384_ABSENT_PARAMS{"RSA_PKCS1_2048_8192_SHA384_ABSENT_PARAMS", K::Rsa, H::Sha384, P::Pkcs1,
                                         false, kMinRsaBits};
const Alg RSA_PKCS1_SHA512_ABSENT_PARAMS{"RSA_PKCS1_2048_8192_SHA512_ABSENT_PARAMS", K::Rsa, H::Sha512, P::Pkcs1,
                                         false, kMinRsaBits};

}  // namespace zelmio::tls::crypto::verify
