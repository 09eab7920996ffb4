#pragma once
// The libcrypto plumbing both providers are built from: owned handles, the
// AEAD, hash, HMAC, HKDF and TLS1-PRF calls, and key agreement and signing
// through EVP_PKEY. Everything goes through the EVP interface; algorithm
// handles are fetched once per process.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/evp_handles.h"
#include "tls/crypto/crypto.h"

namespace zelmio::tls::evp {

using base::evp::Pkey;
// A key pair shared by a signing key and the signers it made.
using SharedPkey = std::shared_ptr<EVP_PKEY>;
SharedPkey share(Pkey key);

using base::evp::CipherCtx;
using base::evp::MacCtx;
using base::evp::MdCtx;
using base::evp::PkeyCtx;

// Drops whatever libcrypto queued for this thread, so that one failure does
// not show up as the reason of a later one.
void clear_errors();

const EVP_MD* md(HashAlgorithm hash);
const char* md_name(HashAlgorithm hash);

// ---- AEAD ---------------------------------------------------------------------

enum class AeadCipher : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };
inline constexpr std::size_t kTagLen = 16;

std::size_t aead_key_len(AeadCipher cipher);
TrafficKeys::Cipher traffic_cipher(AeadCipher cipher);

// One direction's AEAD key with a 12-byte nonce per call. Work is in place.
class AeadContext {
 public:
  // A key of the wrong length stops the program (callers fix the lengths).
  AeadContext(AeadCipher cipher, base::ByteView key, bool encrypt);
  bool seal(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data,
            std::span<std::uint8_t, kTagLen> tag);
  // On a tag mismatch the data is overwritten with zeros.
  bool open(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data, base::ByteView tag);

 private:
  CipherCtx ctx_;
};

// ---- HMAC, HKDF, PRF --------------------------------------------------------------

// An HMAC key whose keyed state is made once; each tag starts from a copy.
class HmacState {
 public:
  HmacState(HashAlgorithm hash, base::ByteView key);
  HashBlock sign(std::span<const base::ByteView> parts) const;
  std::size_t tag_len() const { return hash_output_len(hash_); }
  HashAlgorithm hash() const { return hash_; }

 private:
  HashAlgorithm hash_;
  MacCtx keyed_;
};

// The library's HKDF steps (RFC 5869).
HashBlock hkdf_extract(HashAlgorithm hash, base::ByteView salt, base::ByteView ikm);
// `out` must not exceed 255 hash lengths.
void hkdf_expand(HashAlgorithm hash, base::ByteView prk, base::ByteView info, std::span<std::uint8_t> out);
// The library's TLS 1.2 PRF with the label and the seed as its two seed parts.
void tls1_prf(HashAlgorithm hash, base::ByteView secret, base::ByteView label, base::ByteView seed,
              std::span<std::uint8_t> out);

// ---- keys -----------------------------------------------------------------------

enum class Curve : std::uint8_t { P256, P384, P521 };
const char* curve_name(Curve curve);
std::size_t uncompressed_point_len(Curve curve);

// An X25519 key pair from 32 random bytes.
Pkey x25519_from_private(base::ByteView secret32);
// The shared secret, or nothing when the peer key is unusable, the agreement
// fails or (X25519) the secret is all zeros.
std::optional<base::Bytes> derive(EVP_PKEY* ours, EVP_PKEY* peer);
Pkey x25519_public(base::ByteView key32);
// A fresh key pair from the library's generator.
Pkey ec_generate(Curve curve);
// An uncompressed point, checked to lie on the curve.
Pkey ec_public(Curve curve, base::ByteView point);
std::optional<base::Bytes> ec_public_point(EVP_PKEY* key);
std::optional<base::Bytes> raw_public_key(EVP_PKEY* key);
// The curve of an EC key, when it is one of ours.
std::optional<Curve> ec_curve(EVP_PKEY* key);

// Digest-and-sign (a null digest for Ed25519); PSS uses a salt as long as the
// digest and MGF1 with the same digest.
std::optional<base::Bytes> sign(EVP_PKEY* key, const EVP_MD* digest, bool pss, base::ByteView message);
bool verify(EVP_PKEY* key, const EVP_MD* digest, bool pss, base::ByteView message, base::ByteView signature);

// The SubjectPublicKeyInfo DER of a key, and a key from one.
std::optional<base::Bytes> spki_der(EVP_PKEY* key);
Pkey from_spki_der(base::ByteView der);

}  // namespace zelmio::tls::evp
