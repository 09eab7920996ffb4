/*
 * Implements the shared parts of the crypto interfaces: hashing, refusing record protection,
 * default key-exchange steps, suite and provider queries, and signature checks. A hash runs from
 * construction through any number of updates, and its digest is read from a copy so that the
 * original can go on. Hash failures stop the program because those functions have no error result,
 * while key exchange passes errors back and signature checks answer false. The suite and provider
 * queries simply forward to the objects they refer to.
 */
#include "tls/crypto/crypto.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "tls/crypto/evp.h"

namespace zelmio::tls {

std::size_t hash_output_len(HashAlgorithm hash) {
  switch (hash) {
    case HashAlgorithm::Sha256: return 32;
    case HashAlgorithm::Sha384: return 48;
    case HashAlgorithm::Sha512: return 64;
  }
  // Reached only by a value outside the enumeration; with no default case, the compiler can warn
  // when a new hash is not handled.
  std::abort();
}

std::uint8_t hash_registry_code(HashAlgorithm hash) {
  switch (hash) {
    case HashAlgorithm::Sha256: return 4;
    case HashAlgorithm::Sha384: return 5;
    case HashAlgorithm::Sha512: return 6;
  }
  std::abort();
}

HashBlock hash_once(HashAlgorithm hash, base::ByteView data) {
  HashContext ctx(hash);
  ctx.update(data);
  return ctx.current();
}

HashBlock hash_of_empty(HashAlgorithm hash) {
  // Decoded on the first call and kept, so later calls for these two hashes run no digest; SHA-512
  // is computed each time.
  static const base::Bytes sha256 = *base::hex_decode(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  static const base::Bytes sha384 = *base::hex_decode(
      "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
  switch (hash) {
    case HashAlgorithm::Sha256: return HashBlock(sha256);
    case HashAlgorithm::Sha384: return HashBlock(sha384);
    default: return hash_once(hash, {});
  }
}

// Defined here so that the header needs no libcrypto types.
struct HashContext::State {
  evp::MdCtx ctx;
};

HashContext::HashContext(HashAlgorithm hash) : hash_(hash), state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), evp::md(hash), nullptr) != 1) std::abort();
}

// Duplicates the running state, so after a common prefix the two contexts can take different data
// without affecting each other.
HashContext::HashContext(const HashContext& other) : hash_(other.hash_), state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx || EVP_MD_CTX_copy_ex(state_->ctx.get(), other.state_->ctx.get()) != 1) std::abort();
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
HashContext::~HashContext() = default;

void HashContext::update(base::ByteView data) {
  // Empty input is skipped: it would not change the digest, and its data pointer may be null.
  if (!data.empty() && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) std::abort();
}

HashBlock HashContext::current() const {
  // EVP_DigestFinal_ex ends the context it is given, so it is run on a copy and the running hash
  // stays usable.
  evp::MdCtx copy(EVP_MD_CTX_new());
  HashBlock out(hash_output_len(hash_));
  unsigned int len = 0;
  // The length test ties hash_output_len to the digest libcrypto really runs: for SHA-384 both
  // must say 48.
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.span().data(), &len) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

namespace {

// Returns an error instead of passing the fragment through, so nothing leaves unencrypted by way
// of this object.
class RefusingEncrypter final : public RecordEncrypter {
 public:
  TlsResult<OutboundRecord> encrypt_record(const PlainFragment&, std::uint64_t) override {
    return tls_fail(TlsError::Kind::EncryptError);
  }
  std::size_t encrypted_length(std::size_t plaintext_len) const override { return plaintext_len; }
};

class RefusingDecrypter final : public RecordDecrypter {
 public:
  TlsResult<PlainMessage> decrypt_record(InboundRecord, std::uint64_t) override {
    return tls_fail(TlsError::Kind::DecryptError);
  }
};

}  // namespace

std::unique_ptr<RecordEncrypter> refusing_encrypter() { return std::make_unique<RefusingEncrypter>(); }
std::unique_ptr<RecordDecrypter> refusing_decrypter() { return std::make_unique<RefusingDecrypter>(); }

bool is_finite_field_group(NamedGroup group) {
  auto code = code_of(group);
  return code >= 0x0100 && code <= 0x01ff;
}

KeyExchangeAlgorithm key_exchange_kind(NamedGroup group) {
  // Every code outside the finite-field range counts as ECDHE, hybrids included: X25519MLKEM768 is
  // 0x11ec, above 0x01ff.
  return is_finite_field_group(group) ? KeyExchangeAlgorithm::DHE : KeyExchangeAlgorithm::ECDHE;
}

TlsResult<KxSecret> ActiveKeyExchange::complete_for_tls_version(base::ByteView peer_public_key,
                                                                 ProtocolVersion version) {
  auto secret = complete(peer_public_key);
  // Errors, TLS 1.3 secrets and elliptic-curve secrets go back untouched. TLS 1.3 keeps leading
  // zeros, so stripping them there would give keys that differ from the peer's.
  if (!secret || version != ProtocolVersion::Tls12 || !is_finite_field()) return secret;
  auto bytes = base::view(secret->buf);
  // Only the offset moves and the buffer keeps its bytes: a secret starting 00 00 5a gets offset
  // 2. The size bound stops the scan if all bytes are zero.
  std::size_t offset = 0;
  while (offset < bytes.size() && bytes[offset] == 0) ++offset;
  secret->offset = offset;
  return secret;
}

TlsResult<KxSecret> ActiveKeyExchange::complete_hybrid_component(base::ByteView) { std::abort(); }

TlsResult<CompletedKeyExchange> SupportedKxGroup::start_and_complete(base::ByteView peer_public_key) const {
  auto kx = start();
  if (!kx) return tls_fail(kx.error());
  CompletedKeyExchange done;
  done.group = name();
  auto pub = (*kx)->public_key();
  // public_key() gives only a view, and the exchange is destroyed on return, so the share is
  // copied into the result.
  done.public_key.assign(pub.begin(), pub.end());
  auto secret = (*kx)->complete(peer_public_key);
  if (!secret) return tls_fail(secret.error());
  done.secret = std::move(*secret);
  return done;
}

// The variant holds one of two pointers, so a null tls13() leads to tls12(). This holds only if
// the object was built from a non-null pointer, as neither branch checks again.
CipherSuite SupportedCipherSuite::suite() const { return tls13() ? tls13()->suite : tls12()->suite; }
HashAlgorithm SupportedCipherSuite::hash() const { return tls13() ? tls13()->hash : tls12()->hash; }
bool SupportedCipherSuite::fips() const { return tls13() ? tls13()->fips() : tls12()->fips(); }

bool CryptoProvider::fips() const {
  for (const auto& suite : cipher_suites) {
    if (!suite.fips()) return false;
  }
  for (const auto& group : kx_groups) {
    if (!group->fips()) return false;
  }
  // The algorithms' flag is a stored value, while the others are asked now. LibraryRandom answers
  // false, so a provider using it never reports FIPS. Both pointers must be set.
  return signature_verification_algorithms.fips && secure_random->fips() && key_provider->fips();
}

std::string CryptoProvider::debug_text() const {
  std::string out = "CryptoProvider { cipher_suites: [";
  for (std::size_t i = 0; i < cipher_suites.size(); ++i) {
    if (i) out += ", ";
    out += debug_name(cipher_suites[i].suite());
  }
  out += "], kx_groups: [";
  for (std::size_t i = 0; i < kx_groups.size(); ++i) {
    if (i) out += ", ";
    out += kx_groups[i]->debug_text();
  }
  out += "], signature_verification_algorithms: [" + std::to_string(signature_verification_algorithms.all.size()) +
         " algorithms], secure_random: .., key_provider: .. }";
  return out;
}

bool SignatureVerificationAlgorithm::verify(base::ByteView spki, base::ByteView message,
                                            base::ByteView signature) const {
  // The key is parsed again on each call, and one that cannot be read counts as a failed check,
  // not as an error.
  evp::Pkey key = evp::from_spki_der(spki);
  if (!key) return false;
  switch (this->key) {
    case Key::Ed25519:
      // Ed25519 does its own hashing, so no digest is passed.
      return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 &&
             evp::verify(key.get(), nullptr, false, message, signature);
    case Key::Rsa:
      if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
      // Checked before the signature: a 2048-bit key fails under a 3072-bit minimum even if its
      // signature is good. The cast keeps the comparison signed, as the library returns int.
      if (EVP_PKEY_get_bits(key.get()) < static_cast<int>(min_rsa_bits)) return false;
      return evp::verify(key.get(), evp::md(hash), padding == Padding::Pss, message, signature);
    default: {
      auto curve = evp::ec_curve(key.get());
      // Only the three EC kinds get here. Curve and hash are separate fields, so P-256 can be
      // paired with SHA-384, but a key on another curve is refused.
      evp::Curve want = this->key == Key::EcP256   ? evp::Curve::P256
                        : this->key == Key::EcP384 ? evp::Curve::P384
                                                   : evp::Curve::P521;
      return curve == want && evp::verify(key.get(), evp::md(hash), false, message, signature);
    }
  }
}

std::vector<SignatureScheme> WebPkiSupportedAlgorithms::supported_schemes() const {
  std::vector<SignatureScheme> out;
  out.reserve(mapping.size());
  // Keeps the order of mapping, so reordering that table reorders this list.
  for (const auto& entry : mapping) out.push_back(entry.first);
  return out;
}

}  // namespace zelmio::tls
