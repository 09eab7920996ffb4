/*
 * Wraps libcrypto's EVP calls for AEAD, HMAC, key derivation, key agreement and signatures.
 * Failures take two paths: check() and the unknown-enum branches abort, while the key and
 * signature functions return null, nullopt or false. AeadContext and HmacState are keyed once and
 * reused, the first by setting a new nonce on the same context, the second by copying its keyed
 * state. The KDF functions build parameter lists and share run_kdf, which uses a new context for
 * each derivation.
 */
#include "tls/crypto/evp.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelmio::tls::evp {

namespace {

// Handles fetched once and kept for the process.
const EVP_CIPHER* cipher_of(AeadCipher c) {
  // Function-local statics are initialised once even when several threads arrive together. The
  // handles are not freed here, so the pointers stay valid for later contexts.
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (c) {
    case AeadCipher::Aes128Gcm: return aes128;
    case AeadCipher::Aes256Gcm: return aes256;
    case AeadCipher::Chacha20Poly1305: return chacha;
  }
  std::abort();
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_KDF* kdf(const char* name) {
  static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  static EVP_KDF* prf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  return std::strcmp(name, "HKDF") == 0 ? hkdf : prf;
}

// libcrypto takes non-const pointers for input parameters.
void* mut(const void* p) { return const_cast<void*>(p); }

// A non-null pointer for empty inputs, which some calls refuse as null.
const std::uint8_t* nonnull(base::ByteView b) {
  // The length passed along is still 0, so this byte is not read as input.
  static const std::uint8_t empty = 0;
  return b.empty() ? &empty : b.data();
}

// A library failure here means our own arguments were wrong.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// release() gives up the unique handle, which leaves the shared pointer's deleter to free the key.
SharedPkey share(Pkey key) { return SharedPkey(key.release(), EVP_PKEY_free); }

void clear_errors() { ERR_clear_error(); }

const EVP_MD* md(HashAlgorithm hash) {
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (hash) {
    case HashAlgorithm::Sha256: return sha256;
    case HashAlgorithm::Sha384: return sha384;
    case HashAlgorithm::Sha512: return sha512;
  }
  std::abort();
}

const char* md_name(HashAlgorithm hash) {
  switch (hash) {
    case HashAlgorithm::Sha256: return "SHA256";
    case HashAlgorithm::Sha384: return "SHA384";
    case HashAlgorithm::Sha512: return "SHA512";
  }
  std::abort();
}

std::size_t aead_key_len(AeadCipher cipher) { return cipher == AeadCipher::Aes128Gcm ? 16 : 32; }

TrafficKeys::Cipher traffic_cipher(AeadCipher cipher) {
  switch (cipher) {
    case AeadCipher::Aes128Gcm: return TrafficKeys::Cipher::Aes128Gcm;
    case AeadCipher::Aes256Gcm: return TrafficKeys::Cipher::Aes256Gcm;
    case AeadCipher::Chacha20Poly1305: return TrafficKeys::Cipher::Chacha20Poly1305;
  }
  std::abort();
}

// The context keeps the cipher and key from here on; the null IV leaves the nonce for seal or open
// to set. A context made with encrypt true goes with seal, one made with false goes with open.
AeadContext::AeadContext(AeadCipher cipher, base::ByteView key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  if (key.size() != aead_key_len(cipher)) std::abort();
  check(ctx_ != nullptr);
  check(EVP_CipherInit_ex(ctx_.get(), cipher_of(cipher), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1);
}

// The init call passes null for cipher and key, which keeps the constructor's and sets just the
// nonce, so a nonce must not repeat under one key. The update with a null output feeds the
// additional data and has to precede the payload; the tag can be fetched only after the final
// call. Both sizes are passed as int, so neither may exceed 2147483647.
bool AeadContext::seal(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data,
                       std::span<std::uint8_t, kTagLen> tag) {
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx_.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx_.get(), data.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, tag.data()) == 1;
  if (!ok) clear_errors();
  return ok;
}

// The second update writes plaintext before anything is authenticated. EVP_DecryptFinal_ex does
// the tag comparison, so the tag has to be set before it. A tag that is not 16 bytes ends the
// chain at once, and the buffer is cleared on that path too.
bool AeadContext::open(base::ByteView nonce, base::ByteView aad, std::span<std::uint8_t> data, base::ByteView tag) {
  int len = 0;
  bool ok = tag.size() == kTagLen && EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx_.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx_.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, mut(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx_.get(), data.data() + len, &len) == 1;
  if (!ok) {
    // Unauthenticated plaintext never stays behind.
    base::secure_zero(data.data(), data.size());
    clear_errors();
  }
  return ok;
}

HmacState::HmacState(HashAlgorithm hash, base::ByteView key) : hash_(hash), keyed_(EVP_MAC_CTX_new(hmac_mac())) {
  check(keyed_ != nullptr);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(hash)), 0),
                         OSSL_PARAM_construct_end()};
  // EVP_MAC_init takes a null key to mean that none is given, so an empty key needs a real
  // pointer.
  check(EVP_MAC_init(keyed_.get(), nonnull(key), key.size(), params) == 1);
}

// Copying the keyed context leaves keyed_ unchanged, so one state can produce many tags. The parts
// run together without separators: "ab" and "c" give the same tag as "abc".
HashBlock HmacState::sign(std::span<const base::ByteView> parts) const {
  MacCtx ctx(EVP_MAC_CTX_dup(keyed_.get()));
  check(ctx != nullptr);
  for (base::ByteView part : parts) {
    if (!part.empty()) check(EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1);
  }
  HashBlock tag(tag_len());
  std::size_t out_len = 0;
  check(EVP_MAC_final(ctx.get(), tag.span().data(), &out_len, tag.size()) == 1 && out_len == tag.size());
  return tag;
}

namespace {

// The parameters hold pointers, not copies, so what callers point them at, such as a local mode
// variable, must live until the derive call returns. Without the end marker libcrypto would read
// past the list.
void run_kdf(const char* name, std::vector<OSSL_PARAM> params, std::span<std::uint8_t> out) {
  params.push_back(OSSL_PARAM_construct_end());
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf(name));
  check(ctx != nullptr);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  check(ok == 1);
}

}  // namespace

// Extract-only mode yields exactly one hash length, 48 bytes for SHA-384, so prk is sized to that.
// An empty salt acts as a key of zeros, because HMAC pads short keys with zeros.
HashBlock hkdf_extract(HashAlgorithm hash, base::ByteView salt, base::ByteView ikm) {
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  HashBlock prk(hash_output_len(hash));
  run_kdf("HKDF",
          {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
           OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md_name(hash)), 0),
           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(nonnull(ikm)), ikm.size()),
           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(nonnull(salt)), salt.size())},
          prk.span());
  return prk;
}

void hkdf_expand(HashAlgorithm hash, base::ByteView prk, base::ByteView info, std::span<std::uint8_t> out) {
  // libcrypto refuses a zero-length output and run_kdf would abort on that, yet HPKE's export-only
  // suites do ask for empty keys. Too long an output, above 8160 bytes for SHA-256, does reach
  // run_kdf and aborts.
  if (out.empty()) return;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  run_kdf("HKDF",
          {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
           OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md_name(hash)), 0),
           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(nonnull(prk)), prk.size()),
           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(nonnull(info)), info.size())},
          out);
}

void tls1_prf(HashAlgorithm hash, base::ByteView secret, base::ByteView label, base::ByteView seed,
              std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // libcrypto joins repeated seed parameters in list order, so the label has to stay ahead of the
  // seed.
  run_kdf("TLS1-PRF",
          {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md_name(hash)), 0),
           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, mut(nonnull(secret)), secret.size()),
           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, mut(nonnull(label)), label.size()),
           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, mut(nonnull(seed)), seed.size())},
          out);
}

const char* curve_name(Curve curve) {
  switch (curve) {
    case Curve::P256: return "P-256";
    case Curve::P384: return "P-384";
    case Curve::P521: return "P-521";
  }
  std::abort();
}

// One format byte plus two coordinates: 1 + 2 * 32 for P-256, and 1 + 2 * 66 for P-521, whose 521
// bits round up to 66 bytes.
std::size_t uncompressed_point_len(Curve curve) {
  switch (curve) {
    case Curve::P256: return 65;
    case Curve::P384: return 97;
    case Curve::P521: return 133;
  }
  std::abort();
}

// libcrypto works out the public half from the secret, and raw_public_key can read it back. A
// length other than 32 gives null.
Pkey x25519_from_private(base::ByteView secret32) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret32.data(), secret32.size()));
}

Pkey x25519_public(base::ByteView key32) {
  if (key32.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key32.data(), key32.size()));
}

// The first derive call reports the room needed; the second writes the secret and sets len to what
// it used, to which the buffer is trimmed. What a failed second call may have written is wiped
// before the buffer is released.
std::optional<base::Bytes> derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    clear_errors();
    return std::nullopt;
  }
  base::Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    base::secure_zero(secret);
    clear_errors();
    return std::nullopt;
  }
  secret.resize(len);
  // A low-order X25519 peer key gives the all-zero secret, which carries no
  // contribution of ours and is refused (RFC 7748 section 6.1).
  if (std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return secret;
}

Pkey ec_generate(Curve curve) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_name(curve)));
  if (!key) clear_errors();
  return key;
}

// The size test comes first, so point[0] is never read from an empty input, and the 0x04 test
// turns away compressed points, which start with 02 or 03. The result has no private half, so it
// can be the peer in derive but not our side.
Pkey ec_public(Curve curve, base::ByteView point) {
  if (point.size() != uncompressed_point_len(curve) || point[0] != 0x04) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve_name(curve)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, mut(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    clear_errors();
    return nullptr;
  }
  Pkey key(raw);
  PkeyCtx check_ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check_ctx || EVP_PKEY_public_check(check_ctx.get()) != 1) {
    clear_errors();
    return nullptr;
  }
  return key;
}

// Asked without a buffer, libcrypto reports just the length, which sizes the buffer for the second
// call.
std::optional<base::Bytes> ec_public_point(EVP_PKEY* key) {
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) {
    clear_errors();
    return std::nullopt;
  }
  base::Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1) {
    clear_errors();
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// This works for key types with a raw form, such as X25519 with its 32 bytes; an EC key has none
// and gives nullopt.
std::optional<base::Bytes> raw_public_key(EVP_PKEY* key) {
  std::size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1) {
    clear_errors();
    return std::nullopt;
  }
  base::Bytes out(len);
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1) {
    clear_errors();
    return std::nullopt;
  }
  return out;
}

// libcrypto can report P-256 under the name prime256v1 although curve_name hands out "P-256", so
// both spellings are matched. Other curves, and keys that are not EC, give nullopt.
std::optional<Curve> ec_curve(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    clear_errors();
    return std::nullopt;
  }
  std::string_view n(name, len);
  if (n == "prime256v1" || n == "P-256") return Curve::P256;
  if (n == "secp384r1" || n == "P-384") return Curve::P384;
  if (n == "secp521r1" || n == "P-521") return Curve::P521;
  return std::nullopt;
}

// pctx belongs to ctx and must not be freed here. The size query gives an upper bound: a P-256
// ECDSA signature in DER takes up to 72 bytes but is often shorter, so out is trimmed to the
// length written.
std::optional<base::Bytes> sign(EVP_PKEY* key, const EVP_MD* digest, bool pss, base::ByteView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t len = 0;
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, digest, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) == 1;
  }
  ok = ok && EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1;
  if (!ok) {
    clear_errors();
    return std::nullopt;
  }
  base::Bytes out(len, 0);
  if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1) {
    clear_errors();
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The PSS settings must stay equal to those in sign; with SHA-256 a salt of other than 32 bytes
// fails. EVP_DigestVerify may return 0 or a negative value for a bad signature, hence the
// comparison with exactly 1.
bool verify(EVP_PKEY* key, const EVP_MD* digest, bool pss, base::ByteView message, base::ByteView signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, digest, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  if (!ok) clear_errors();
  return ok;
}

std::optional<base::Bytes> spki_der(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) {
    clear_errors();
    return std::nullopt;
  }
  base::Bytes out(static_cast<std::size_t>(len));
  // i2d_PUBKEY moves the pointer it is given past the bytes it writes, so it gets a separate one.
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) {
    clear_errors();
    return std::nullopt;
  }
  return out;
}

Pkey from_spki_der(base::ByteView der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY leaves p at the first unread byte, so even one byte after the key makes the input
  // refused.
  if (!key || p != der.data() + der.size()) {
    clear_errors();
    return nullptr;
  }
  return key;
}

}  // namespace zelmio::tls::evp
