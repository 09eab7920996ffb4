#pragma once
// The signature verification algorithms the providers offer for
// certificate paths and handshake signatures.

#include "tls/crypto/crypto.h"

namespace zelmio::tls::crypto::verify {

using Alg = SignatureVerificationAlgorithm;

extern const Alg ECDSA_P256_SHA256, ECDSA_P256_SHA384, ECDSA_P256_SHA512;
extern const Alg ECDSA_P384_SHA256, ECDSA_P384_SHA384, ECDSA_P384_SHA512;
extern const Alg ECDSA_P521_SHA256, ECDSA_P521_SHA384, ECDSA_P521_SHA512;
extern const Alg ED25519;
extern const Alg RSA_PSS_SHA256, RSA_PSS_SHA384, RSA_PSS_SHA512;
extern const Alg RSA_PKCS1_SHA256, RSA_PKCS1_SHA384, RSA_PKCS1_SHA512;
extern const Alg RSA_PKCS1_SHA256_ABSENT_PARAMS, RSA_PKCS1_SHA384_ABSENT_PARAMS, RSA_PKCS1_SHA512_ABSENT_PARAMS;

}  // namespace zelmio::tls::crypto::verify
