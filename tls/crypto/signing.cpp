/*
 * Turns a private-key document into a signing key by trying it as RSA, then as each ECDSA scheme
 * the rules list, then as Ed25519, and keeping the first attempt that accepts it. The resulting
 * key matches its own schemes against the peer's offers and hands out a signer that shares the
 * same libcrypto key, so a signer can outlive the signing key it came from. Failed attempts empty
 * the OpenSSL error queue so that stale entries do not reach later calls. Public keys are exported
 * as SubjectPublicKeyInfo, built by one shared helper from an algorithm and raw key bytes.
 */
#include "tls/crypto/signing.h"

#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "tls/crypto/der.h"

namespace zelmio::tls::crypto {

namespace {

using evp::SharedPkey;

// Full algorithm content for public_key(), which spki() wraps in a SEQUENCE. kRsaOid is the same
// without the last two bytes, because load_rsa compares the OID element alone.
const base::Bytes kRsaAlgorithm = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
const base::Bytes kRsaOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const base::Bytes kEcPublicKeyOid = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const base::Bytes kP256Oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const base::Bytes kP384Oid = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
const base::Bytes kP521Oid = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
// Serves both ways: as the algorithm content of the exported key and as the exact content
// load_ed25519 demands. An algorithm field with anything after the OID therefore does not match.
const base::Bytes kEd25519Oid = {0x06, 0x03, 0x2b, 0x65, 0x70};

// Digest and padding of an RSA scheme; pss false selects PKCS#1 v1.5.
struct SchemeParts {
  HashAlgorithm hash;
  bool pss;
};

// Expects an RSA scheme. RSA_PKCS1_SHA256 is served by the default branch, which any other value
// would reach too; RsaSigningKey::choose_scheme keeps to this by passing on nothing but the six
// schemes of its table.
SchemeParts rsa_parts(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::RSA_PSS_SHA512: return {HashAlgorithm::Sha512, true};
    case SignatureScheme::RSA_PSS_SHA384: return {HashAlgorithm::Sha384, true};
    case SignatureScheme::RSA_PSS_SHA256: return {HashAlgorithm::Sha256, true};
    case SignatureScheme::RSA_PKCS1_SHA512: return {HashAlgorithm::Sha512, false};
    case SignatureScheme::RSA_PKCS1_SHA384: return {HashAlgorithm::Sha384, false};
    default: return {HashAlgorithm::Sha256, false};
  }
}

// Empty for a scheme that is not one of the three ECDSA ones; ecdsa_signing_key treats that as a
// programming error.
std::optional<evp::Curve> curve_of(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::ECDSA_NISTP256_SHA256: return evp::Curve::P256;
    case SignatureScheme::ECDSA_NISTP384_SHA384: return evp::Curve::P384;
    case SignatureScheme::ECDSA_NISTP521_SHA512: return evp::Curve::P521;
    default: return std::nullopt;
  }
}

HashAlgorithm ecdsa_hash(evp::Curve c) {
  switch (c) {
    case evp::Curve::P256: return HashAlgorithm::Sha256;
    case evp::Curve::P384: return HashAlgorithm::Sha384;
    case evp::Curve::P521: return HashAlgorithm::Sha512;
  }
  // Reached only by a value outside the three cases above.
  return HashAlgorithm::Sha256;
}

const base::Bytes& curve_oid(evp::Curve c) {
  switch (c) {
    case evp::Curve::P256: return kP256Oid;
    case evp::Curve::P384: return kP384Oid;
    case evp::Curve::P521: return kP521Oid;
  }
  return kP256Oid;
}

// Tests membership only. The order of the peer's list plays no part, so preference is decided by
// the caller.
bool offered(std::span<const SignatureScheme> list, SignatureScheme s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// SEQUENCE { AlgorithmIdentifier, BIT STRING (no unused bits, key) }.
base::Bytes spki(base::ByteView algorithm, base::ByteView key) {
  // For Ed25519 the 5 algorithm bytes become 7, and the 32 key bytes plus the unused-bits byte
  // become a 35-byte BIT STRING. The outer content is then 42 bytes (0x2a) and the whole result
  // 44.
  base::Bytes alg = der_tlv_wrap(0x30, algorithm);
  static const std::uint8_t no_unused_bits = 0;
  base::Bytes bits = der_tlv_wrap(0x03, base::ByteView(&no_unused_bits, 1), key);
  return der_tlv_wrap(0x30, alg, bits);
}

std::string signer_text(const char* name, SignatureScheme scheme) {
  return std::string(name) + " { scheme: " + debug_name(scheme) + " }";
}

std::string key_text(const char* name, SignatureAlgorithm algorithm) {
  return std::string(name) + " { algorithm: " + debug_name(algorithm) + " }";
}

// Signs with one RSA key under the single scheme fixed at construction.
class RsaSigner final : public Signer {
 public:
  RsaSigner(SharedPkey key, SignatureScheme scheme) : key_(std::move(key)), scheme_(scheme) {}
  std::string debug_text() const override { return signer_text("RsaSigner", scheme_); }
  TlsResult<base::Bytes> sign(base::ByteView message) const override {
    auto parts = rsa_parts(scheme_);
    // Rounds the bit length up to whole bytes: 2048 bits give 2055 / 8 = 256, and 2049 would give
    // 257.
    std::size_t modulus_len = (static_cast<std::size_t>(EVP_PKEY_get_bits(key_.get())) + 7) / 8;
    auto sig = evp::sign(key_.get(), evp::md(parts.hash), parts.pss, message);
    // An RSA signature is exactly as long as the modulus, so any other length is reported as a
    // failure, just like a failed call.
    if (!sig || sig->size() != modulus_len) return tls_fail(TlsError::general("signing failed"));
    return std::move(*sig);
  }
  SignatureScheme scheme() const override { return scheme_; }

 private:
  SharedPkey key_;
  SignatureScheme scheme_;
};

class RsaSigningKey final : public SigningKey {
 public:
  explicit RsaSigningKey(SharedPkey key) : key_(std::move(key)) {}
  std::string debug_text() const override { return key_text("RsaSigningKey", algorithm()); }
  // Walks the key's own preference list, not the peer's, so PSS wins over PKCS#1 v1.5 and longer
  // digests over shorter ones whatever order the peer used. Returns null when nothing overlaps,
  // for example when only SHA-1 is offered.
  std::shared_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offers) const override {
    static constexpr SignatureScheme kPreference[] = {
        SignatureScheme::RSA_PSS_SHA512,   SignatureScheme::RSA_PSS_SHA384,   SignatureScheme::RSA_PSS_SHA256,
        SignatureScheme::RSA_PKCS1_SHA512, SignatureScheme::RSA_PKCS1_SHA384, SignatureScheme::RSA_PKCS1_SHA256};
    for (auto s : kPreference) {
      if (offered(offers, s)) return std::make_shared<RsaSigner>(key_, s);
    }
    return nullptr;
  }
  std::optional<base::Bytes> public_key() const override {
    // The first call, with a null output, only measures. The second writes and moves p past the
    // output, which is why p is a separate pointer and not the buffer's own.
    int len = i2d_PublicKey(key_.get(), nullptr);
    if (len <= 0) return std::nullopt;
    base::Bytes rsa(static_cast<std::size_t>(len));
    unsigned char* p = rsa.data();
    if (i2d_PublicKey(key_.get(), &p) != len) return std::nullopt;
    return spki(kRsaAlgorithm, rsa);
  }
  SignatureAlgorithm algorithm() const override { return {SignatureAlgorithm::Kind::RSA, 0}; }

 private:
  SharedPkey key_;
};

class EcdsaSigner final : public Signer {
 public:
  EcdsaSigner(SharedPkey key, SignatureScheme scheme, HashAlgorithm hash)
      : key_(std::move(key)), scheme_(scheme), hash_(hash) {}
  std::string debug_text() const override { return signer_text("EcdsaSigner", scheme_); }
  TlsResult<base::Bytes> sign(base::ByteView message) const override {
    // The length is not checked as it is for RSA, because a DER-encoded ECDSA signature varies in
    // length from one signature to the next.
    auto sig = evp::sign(key_.get(), evp::md(hash_), false, message);
    if (!sig) return tls_fail(TlsError::general("signing failed"));
    return std::move(*sig);
  }
  SignatureScheme scheme() const override { return scheme_; }

 private:
  SharedPkey key_;
  SignatureScheme scheme_;
  HashAlgorithm hash_;
};

// Bound to one scheme and its curve. ecdsa_signing_key builds it after checking that the key lies
// on that curve, and choose_scheme and public_key rely on this.
class EcdsaSigningKey final : public SigningKey {
 public:
  EcdsaSigningKey(SharedPkey key, SignatureScheme scheme, evp::Curve curve)
      : key_(std::move(key)), scheme_(scheme), curve_(curve) {}
  std::string debug_text() const override { return key_text("EcdsaSigningKey", algorithm()); }
  std::shared_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offers) const override {
    if (!offered(offers, scheme_)) return nullptr;
    return std::make_shared<EcdsaSigner>(key_, scheme_, ecdsa_hash(curve_));
  }
  std::optional<base::Bytes> public_key() const override {
    auto point = evp::ec_public_point(key_.get());
    if (!point) return std::nullopt;
    // A copy, since the curve OID is appended to it as the algorithm's parameter. For P-256 this
    // gives 9 + 10 = 19 bytes, for P-521 9 + 7 = 16.
    base::Bytes algorithm = kEcPublicKeyOid;
    const auto& oid = curve_oid(curve_);
    algorithm.insert(algorithm.end(), oid.begin(), oid.end());
    return spki(algorithm, *point);
  }
  SignatureAlgorithm algorithm() const override { return signature_algorithm_of(scheme_); }

 private:
  SharedPkey key_;
  SignatureScheme scheme_;
  evp::Curve curve_;
};

class Ed25519Signer final : public Signer {
 public:
  explicit Ed25519Signer(SharedPkey key) : key_(std::move(key)) {}
  std::string debug_text() const override { return signer_text("Ed25519Signer", SignatureScheme::ED25519); }
  TlsResult<base::Bytes> sign(base::ByteView message) const override {
    // The digest is null because Ed25519 takes the whole message and does its own hashing; OpenSSL
    // refuses a separate digest for this key type.
    auto sig = evp::sign(key_.get(), nullptr, false, message);
    // Ed25519 signing of a valid key pair cannot fail.
    if (!sig) std::abort();
    return std::move(*sig);
  }
  SignatureScheme scheme() const override { return SignatureScheme::ED25519; }

 private:
  SharedPkey key_;
};

class Ed25519SigningKey final : public SigningKey {
 public:
  explicit Ed25519SigningKey(SharedPkey key) : key_(std::move(key)) {}
  std::string debug_text() const override { return key_text("Ed25519SigningKey", algorithm()); }
  std::shared_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offers) const override {
    if (!offered(offers, SignatureScheme::ED25519)) return nullptr;
    return std::make_shared<Ed25519Signer>(key_);
  }
  std::optional<base::Bytes> public_key() const override {
    auto raw = evp::raw_public_key(key_.get());
    if (!raw) return std::nullopt;
    // The raw public key goes into the BIT STRING as it is, with no inner structure, unlike the
    // RSA key, which is itself a DER document.
    return spki(kEd25519Oid, *raw);
  }
  SignatureAlgorithm algorithm() const override { return {SignatureAlgorithm::Kind::ED25519, 0}; }

 private:
  SharedPkey key_;
};

// PrivateKeyInfo through libcrypto, consuming the whole document.
evp::Pkey parse_pkcs8(base::ByteView der) {
  // The d2i call advances p past what it parsed, so the start of the document has to stay in der
  // for the comparison below.
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) {
    evp::clear_errors();
    return nullptr;
  }
  // Bytes left after the structure make the document invalid: no key is built from it and the
  // result is null.
  bool whole = p == der.data() + der.size();
  evp::Pkey key(whole ? EVP_PKCS82PKEY(info) : nullptr);
  // The key holds its own decoded copy, so info is freed whether or not a key was made.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) evp::clear_errors();
  return key;
}

// The version and the algorithm OID of a PrivateKeyInfo / OneAsymmetricKey.
struct Pkcs8Head {
  // A placeholder that pkcs8_head overwrites before it returns a head.
  std::uint8_t version = 0xff;
  // A view into the parsed document, valid only as long as those bytes live.
  base::ByteView algorithm_oid;  // the whole OID element
  base::ByteView algorithm_content;
};

// Reads just far enough to learn the version and algorithm. The outer SEQUENCE must fill the whole
// input, but the private key itself is left for parse_pkcs8 to judge.
std::optional<Pkcs8Head> pkcs8_head(base::ByteView der) {
  DerReader outer(der);
  auto seq = outer.read_tag(0x30);
  if (!seq || !outer.at_end()) return std::nullopt;
  DerReader body(seq->content);
  auto version = body.read_tag(0x02);
  auto alg = body.read_tag(0x30);
  if (!version || version->content.size() != 1 || !alg) return std::nullopt;
  DerReader alg_reader(alg->content);
  auto oid = alg_reader.read_tag(0x06);
  if (!oid) return std::nullopt;
  Pkcs8Head head;
  head.version = version->content[0];
  // read_tag gives the content without its tag and length, so the size is measured from the start
  // of the algorithm content to the end of the OID. For RSA that is 2 + 9 = 11 bytes, the size of
  // kRsaOid.
  std::size_t oid_len = static_cast<std::size_t>(oid->content.data() + oid->content.size() - alg->content.data());
  head.algorithm_oid = alg->content.first(oid_len);
  head.algorithm_content = alg->content;
  return head;
}

// The four-iterator form of std::equal also compares lengths, so a mere prefix does not match.
bool same(base::ByteView a, const base::Bytes& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The declared format decides how the bytes are read; there is no fallback from one format to
// another.
std::expected<std::shared_ptr<SigningKey>, std::string> load_rsa(const PrivateKeyDocument& doc, bool bound_size) {
  base::ByteView der = base::view(doc.der);
  evp::Pkey key;
  switch (doc.format) {
    case PrivateKeyFormat::Sec1:
      return std::unexpected(std::string("failed to parse RSA private key as either PKCS#1 or PKCS#8"));
    case PrivateKeyFormat::Pkcs1: {
      const unsigned char* p = der.data();
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
      // Trailing bytes after the key make it invalid, the same rule parse_pkcs8 applies.
      if (key && p != der.data() + der.size()) key.reset();
      break;
    }
    case PrivateKeyFormat::Pkcs8: {
      // The header is checked first because parse_pkcs8 accepts other key types as well. An EC or
      // Ed25519 document is turned away here and left to the later attempts.
      auto head = pkcs8_head(der);
      if (!head || head->version != 0 || !same(head->algorithm_oid, kRsaOid)) {
        return std::unexpected(std::string("failed to parse RSA private key: not an rsaEncryption PKCS#8 key"));
      }
      key = parse_pkcs8(der);
      break;
    }
  }
  evp::clear_errors();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(std::string("failed to parse RSA private key: invalid encoding"));
  }
  int bits = EVP_PKEY_get_bits(key.get());
  // Both limits are inclusive. A 1024-bit key fails only when the rules ask for the bound.
  if (bound_size && (bits < 2048 || bits > 8192)) {
    return std::unexpected(std::string("failed to parse RSA private key: unsupported key size"));
  }
  return std::make_shared<RsaSigningKey>(evp::share(std::move(key)));
}

// Reads the fields in document order: version, algorithm, private key, then optional attributes
// and an optional public key. Each read moves the same reader on, so the order of these steps
// cannot change.
std::expected<std::shared_ptr<SigningKey>, std::string> load_ed25519(const PrivateKeyDocument& doc) {
  auto fail = [](const char* why) {
    return std::unexpected(std::string("failed to parse Ed25519 private key: ") + why);
  };
  if (doc.format != PrivateKeyFormat::Pkcs8) return fail("not a PKCS#8 document");
  DerReader outer(base::view(doc.der));
  auto seq = outer.read_tag(0x30);
  if (!seq || !outer.at_end()) return fail("invalid encoding");
  DerReader body(seq->content);
  auto version = body.read_tag(0x02);
  auto alg = body.read_tag(0x30);
  auto priv = body.read_tag(0x04);
  if (!version || version->content.size() != 1 || !alg || !priv) return fail("invalid encoding");
  std::uint8_t v = version->content[0];
  // Version 0 is the plain form; version 1 is the one that may carry a public key, as checked
  // further down.
  if (v != 0 && v != 1) return fail("wrong version");
  if (!same(alg->content, kEd25519Oid)) return fail("wrong algorithm");
  // The private key is an OCTET STRING inside another: the outer content is 34 bytes, made of a
  // 2-byte header and the 32-byte seed.
  DerReader inner(priv->content);
  auto seed = inner.read_tag(0x04);
  if (!seed || !inner.at_end() || seed->content.size() != 32) return fail("invalid private key");
  if (body.peek_tag() == 0xa0) body.read();  // attributes
  std::optional<base::ByteView> public_key;
  if (body.peek_tag() == 0x81) {
    if (v != 1) return fail("public key in a version 1 document");
    auto pub = body.read();
    // The first of the 33 bytes is the BIT STRING's count of unused bits and must be zero; the
    // other 32 are the key.
    if (!pub || pub->content.size() != 33 || pub->content[0] != 0) return fail("invalid public key");
    public_key = pub->content.subspan(1);
  }
  // Also refuses optional fields out of order, such as attributes placed after the public key.
  if (!body.at_end()) return fail("trailing data");
  evp::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->content.data(), 32));
  if (!key) {
    evp::clear_errors();
    return fail("invalid private key");
  }
  // The seed alone determines the public key, so an enclosed one can only confirm it. A mismatch
  // refuses the document instead of letting either value win.
  if (public_key) {
    auto derived = evp::raw_public_key(key.get());
    if (!derived || !std::equal(derived->begin(), derived->end(), public_key->begin(), public_key->end())) {
      return fail("public key does not match the private key");
    }
  }
  return std::make_shared<Ed25519SigningKey>(evp::share(std::move(key)));
}

}  // namespace

std::expected<std::shared_ptr<SigningKey>, std::string> ecdsa_signing_key(const PrivateKeyDocument& doc,
                                                                           SignatureScheme scheme) {
  auto curve = curve_of(scheme);
  // Passing a scheme that is not ECDSA is a caller's mistake, not bad input, so it stops the
  // process. This also holds for every entry of KeyLoadRules::ecdsa_schemes that the loader
  // reaches.
  if (!curve) std::abort();
  evp::Pkey key;
  switch (doc.format) {
    case PrivateKeyFormat::Pkcs1: return std::unexpected(std::string("not an ECDSA key format"));
    case PrivateKeyFormat::Pkcs8: key = parse_pkcs8(base::view(doc.der)); break;
    case PrivateKeyFormat::Sec1: {
      // Wrapped into PrivateKeyInfo with the curve named by the scheme.
      static const std::uint8_t kVersion[] = {0x02, 0x01, 0x00};
      // Builds version 0 followed by the algorithm. SEC1 may leave out the curve, so it has to
      // come from the scheme. For P-256 the prefix is 3 + 21 = 24 bytes.
      base::Bytes prefix(kVersion, kVersion + 3);
      base::Bytes alg = kEcPublicKeyOid;
      const auto& oid = curve_oid(*curve);
      alg.insert(alg.end(), oid.begin(), oid.end());
      base::Bytes alg_seq = der_tlv_wrap(0x30, alg);
      prefix.insert(prefix.end(), alg_seq.begin(), alg_seq.end());
      base::Bytes octets = der_tlv_wrap(0x04, base::view(doc.der));
      base::SecretBytes wrapped(der_tlv_wrap(0x30, prefix, octets));
      // octets holds a plain copy of the private key. It is wiped once wrapped has been built from
      // it; doing so earlier would wrap zeros.
      base::secure_zero(octets);
      key = parse_pkcs8(base::view(wrapped));
      break;
    }
  }
  // A PKCS#8 document names its own curve and parses whichever it is, so this comparison is what
  // ties the key to the requested scheme.
  if (!key || evp::ec_curve(key.get()) != curve) return std::unexpected(std::string("not a key of this curve"));
  return std::make_shared<EcdsaSigningKey>(evp::share(std::move(key)), scheme, *curve);
}

TlsResult<std::shared_ptr<SigningKey>> load_signing_key(const PrivateKeyDocument& doc, const KeyLoadRules& rules) {
  // The reasons of the failed attempts are made and dropped; the caller sees
  // only the final text.
  if (auto rsa = load_rsa(doc, rules.bound_rsa_size)) return *rsa;
  // A P-384 document in PKCS#8 fails the P-256 attempt at the curve comparison and succeeds when
  // its own scheme comes up. With an empty list no ECDSA key loads.
  for (auto scheme : rules.ecdsa_schemes) {
    if (auto ecdsa = ecdsa_signing_key(doc, scheme)) return *ecdsa;
  }
  if (auto ed = load_ed25519(doc)) return *ed;
  evp::clear_errors();
  return tls_fail(TlsError::general("failed to parse private key as RSA, ECDSA, or EdDSA"));
}

}  // namespace zelmio::tls::crypto
