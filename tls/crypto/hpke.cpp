/*
 * Implements HPKE (RFC 9180) in base mode with the X25519 KEM. Hpke::find admits a suite; the
 * sealing side makes an ephemeral pair and runs encap, the opening side repeats the same key
 * agreement from enc and its private key, and both go through kem_shared_secret and key_schedule
 * to reach equal secrets. The resulting HpkeContext derives its nonces from a message counter, so
 * messages must be opened in the order in which they were sealed. Hash steps go through Labeled,
 * which ties a derivation to its suite and label.
 */
#include "tls/crypto/hpke.h"

#include <array>
#include <string_view>

#include "tls/crypto/evp.h"

namespace zelmio::tls::crypto {

namespace {

constexpr std::size_t kX25519Len = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::uint8_t kModeBase = 0x00;

void put_u16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append(base::Bytes& out, base::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(base::Bytes& out, std::string_view s) { append(out, base::as_bytes(s)); }

std::optional<HashAlgorithm> kdf_hash(HpkeKdf kdf) {
  switch (kdf) {
    case HpkeKdf::HKDF_SHA256: return HashAlgorithm::Sha256;
    case HpkeKdf::HKDF_SHA384: return HashAlgorithm::Sha384;
    case HpkeKdf::HKDF_SHA512: return HashAlgorithm::Sha512;
  }
  return std::nullopt;
}

// The AEAD of a suite; nothing for export-only.
std::optional<evp::AeadCipher> aead_cipher(HpkeAead aead) {
  switch (aead) {
    case HpkeAead::AES_128_GCM: return evp::AeadCipher::Aes128Gcm;
    case HpkeAead::AES_256_GCM: return evp::AeadCipher::Aes256Gcm;
    case HpkeAead::CHACHA20_POLY_1305: return evp::AeadCipher::Chacha20Poly1305;
    case HpkeAead::EXPORT_ONLY: break;
  }
  return std::nullopt;
}

// RFC 9180 section 4: labelled HKDF steps bound to one suite id.
class Labeled {
 public:
  Labeled(HashAlgorithm hash, base::Bytes suite_id) : hash_(hash), suite_id_(std::move(suite_id)) {}

  // The label and suite id are hashed along with the key material, so the same material gives
  // unrelated keys under different labels. The joined buffer holds a copy of ikm and is wiped once
  // the hash is done.
  base::SecretBytes extract(base::ByteView salt, std::string_view label, base::ByteView ikm) const {
    base::Bytes input;
    append(input, std::string_view("HPKE-v1"));
    append(input, suite_id_);
    append(input, label);
    append(input, ikm);
    HashBlock prk = evp::hkdf_extract(hash_, salt, input);
    base::secure_zero(input);
    return base::SecretBytes(base::Bytes(prk.view().begin(), prk.view().end()));
  }

  // Lengths above 255 hash lengths (or 65535) are the caller's to refuse.
  base::SecretBytes expand(base::ByteView prk, std::string_view label, base::ByteView info, std::size_t length) const {
    base::Bytes labeled_info;
    // The length goes first as two big-endian bytes, 00 20 for 32, so a different length changes
    // the output bytes instead of just cutting them short.
    put_u16(labeled_info, static_cast<std::uint16_t>(length));
    append(labeled_info, std::string_view("HPKE-v1"));
    append(labeled_info, suite_id_);
    append(labeled_info, label);
    append(labeled_info, info);
    base::Bytes out(length);
    evp::hkdf_expand(hash_, prk, labeled_info, out);
    return base::SecretBytes(std::move(out));
  }

  HashAlgorithm hash() const { return hash_; }

 private:
  HashAlgorithm hash_;
  base::Bytes suite_id_;
};

// The KEM steps use SHA-256 whatever hash the suite's KDF names, because the supported KEM fixes
// it. The id is five bytes: "KEM" and a two-byte code.
Labeled kem_labels(HpkeKem kem) {
  base::Bytes id;
  append(id, std::string_view("KEM"));
  put_u16(id, code_of(kem));
  return Labeled(HashAlgorithm::Sha256, std::move(id));
}

// The dereference needs a KDF that kdf_hash knows, which Hpke::find has checked. This id is ten
// bytes: "HPKE" and three codes.
Labeled hpke_labels(const HpkeSuite& suite) {
  base::Bytes id;
  append(id, std::string_view("HPKE"));
  put_u16(id, code_of(suite.kem));
  put_u16(id, code_of(suite.sym.kdf_id));
  put_u16(id, code_of(suite.sym.aead_id));
  return Labeled(*kdf_hash(suite.sym.kdf_id), std::move(id));
}

TlsError refused(const char* what) { return TlsError::general(what); }

TlsResult<base::Bytes> x25519_public_of(base::ByteView private_key) {
  auto key = evp::x25519_from_private(private_key);
  if (!key) return tls_fail(refused("HPKE private key unusable"));
  auto pk = evp::raw_public_key(key.get());
  if (!pk) return tls_fail(refused("HPKE private key unusable"));
  return std::move(*pk);
}

// DH(sk, pk) for X25519; an all-zero result (low-order peer key) is refused.
TlsResult<base::SecretBytes> x25519_dh(base::ByteView private_key, base::ByteView peer_public) {
  if (peer_public.size() != kX25519Len) return tls_fail(refused("HPKE public key of the wrong size"));
  auto ours = evp::x25519_from_private(private_key);
  auto peer = evp::x25519_public(peer_public);
  if (!ours || !peer) return tls_fail(refused("HPKE public key unusable"));
  auto dh = evp::derive(ours.get(), peer.get());
  if (!dh) return tls_fail(refused("HPKE key agreement failed"));
  return base::SecretBytes(std::move(*dh));
}

// RFC 9180 section 4.1 ExtractAndExpand.
base::SecretBytes kem_shared_secret(HpkeKem kem, base::ByteView dh, base::ByteView kem_context) {
  // kem_context is enc followed by the recipient's public key; both sides must join them in this
  // order or their secrets differ.
  Labeled labels = kem_labels(kem);
  auto prk = labels.extract({}, "eae_prk", dh);
  return labels.expand(base::view(prk), "shared_secret", kem_context, kX25519Len);
}

// RFC 9180 section 5.1, base mode (empty psk and psk_id).
HpkeSecrets key_schedule(const HpkeSuite& suite, base::SecretBytes shared_secret, base::ByteView info) {
  Labeled labels = hpke_labels(suite);
  auto psk_id_hash = labels.extract({}, "psk_id_hash", {});
  auto info_hash = labels.extract({}, "info_hash", info);
  // The context is the mode byte and the two hashes, 65 bytes with SHA-256. Below, the shared
  // secret goes in as the salt and the empty psk as the key material.
  base::Bytes context{kModeBase};
  append(context, base::view(psk_id_hash));
  append(context, base::view(info_hash));
  auto secret = labels.extract(base::view(shared_secret), "secret", {});
  HpkeSecrets out;
  auto cipher = aead_cipher(suite.sym.aead_id);
  // An export-only suite has no cipher, so its key and nonce come out empty while the exporter
  // secret is still made.
  out.key = labels.expand(base::view(secret), "key", context, cipher ? evp::aead_key_len(*cipher) : 0);
  auto nonce = labels.expand(base::view(secret), "base_nonce", context, cipher ? kNonceLen : 0);
  out.base_nonce = nonce.get();
  out.exporter_secret = labels.expand(base::view(secret), "exp", context, hash_output_len(labels.hash()));
  out.shared_secret = std::move(shared_secret);
  return out;
}

}  // namespace

HpkeContext::HpkeContext(HpkeSuite suite, HpkeSecrets secrets) : suite_(suite), secrets_(std::move(secrets)) {}

// The counter is XORed in big-endian order into the last eight bytes: for seq_ 258 (0x0102), byte
// 11 takes 02 and byte 10 takes 01. The base nonce must not be empty, so seal and open refuse
// suites without a cipher before they call this.
base::Bytes HpkeContext::nonce() const {
  base::Bytes n = secrets_.base_nonce;
  for (std::size_t i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

TlsResult<base::Bytes> HpkeContext::seal(base::ByteView aad, base::ByteView plaintext) {
  auto cipher = aead_cipher(suite_.sym.aead_id);
  // The last sequence number is never used, so the nonce never repeats.
  if (!cipher || seq_ == ~std::uint64_t{0}) return tls_fail(TlsError::Kind::EncryptError);
  evp::AeadContext aead(*cipher, base::view(secrets_.key), true);
  base::Bytes out(plaintext.begin(), plaintext.end());
  // The buffer gets its final size before the spans are taken, since a later resize could move it.
  // Sealing in place then leaves the ciphertext followed by its 16-byte tag.
  out.resize(plaintext.size() + evp::kTagLen);
  std::span<std::uint8_t> data(out.data(), plaintext.size());
  std::span<std::uint8_t, evp::kTagLen> tag(out.data() + plaintext.size(), evp::kTagLen);
  if (!aead.seal(nonce(), aad, data, tag)) return tls_fail(TlsError::Kind::EncryptError);
  ++seq_;
  return out;
}

TlsResult<base::Bytes> HpkeContext::open(base::ByteView aad, base::ByteView ciphertext) {
  auto cipher = aead_cipher(suite_.sym.aead_id);
  // The shortest input accepted is 16 bytes, a tag alone, which opens to an empty plaintext.
  if (!cipher || seq_ == ~std::uint64_t{0} || ciphertext.size() < evp::kTagLen) {
    return tls_fail(TlsError::Kind::DecryptError);
  }
  evp::AeadContext aead(*cipher, base::view(secrets_.key), false);
  std::size_t len = ciphertext.size() - evp::kTagLen;
  base::Bytes out(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(len));
  if (!aead.open(nonce(), aad, out, ciphertext.subspan(len))) return tls_fail(TlsError::Kind::DecryptError);
  // A message that fails to open leaves seq_ alone, so the right one can still be opened at that
  // position.
  ++seq_;
  return out;
}

TlsResult<base::SecretBytes> HpkeContext::export_secret(base::ByteView exporter_context, std::size_t length) const {
  Labeled labels = hpke_labels(suite_);
  // The largest export, 255 * 64 = 16320 bytes with SHA-512, fits the 16-bit length field in
  // expand. seq_ plays no part, so exports do not depend on how many messages went before.
  if (length > 255 * hash_output_len(labels.hash())) return tls_fail(refused("HPKE export too long"));
  return labels.expand(base::view(secrets_.exporter_secret), "sec", exporter_context, length);
}

std::optional<Hpke> Hpke::find(HpkeSuite suite) {
  if (suite.kem != HpkeKem::DHKEM_X25519_HKDF_SHA256) return std::nullopt;
  if (!kdf_hash(suite.sym.kdf_id)) return std::nullopt;
  // aead_cipher gives nullopt both for export-only and for codes it does not know; the second test
  // tells them apart.
  if (!aead_cipher(suite.sym.aead_id) && suite.sym.aead_id != HpkeAead::EXPORT_ONLY) return std::nullopt;
  return Hpke(suite);
}

TlsResult<HpkeKeyPair> Hpke::generate_key_pair(const RandomSource& random) const {
  std::array<std::uint8_t, kX25519Len> ikm{};
  if (!random.fill_random(ikm)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  auto pair = derive_key_pair(ikm);
  // The key pair can be rebuilt from ikm, so it is wiped whether or not the derivation worked.
  base::secure_zero(ikm.data(), ikm.size());
  return pair;
}

// The same ikm gives the same pair, which setup_sealer_derand relies on for repeatable output.
TlsResult<HpkeKeyPair> Hpke::derive_key_pair(base::ByteView ikm) const {
  Labeled labels = kem_labels(suite_.kem);
  auto prk = labels.extract({}, "dkp_prk", ikm);
  HpkeKeyPair pair;
  pair.private_key = labels.expand(base::view(prk), "sk", {}, kX25519Len);
  auto pk = x25519_public_of(base::view(pair.private_key));
  if (!pk) return tls_fail(pk.error());
  pair.public_key = std::move(*pk);
  return pair;
}

TlsResult<HpkeSealer> Hpke::encap(base::ByteView info, base::ByteView pk_r, HpkeKeyPair ephemeral) const {
  auto dh = x25519_dh(base::view(ephemeral.private_key), pk_r);
  if (!dh) return tls_fail(dh.error());
  // This has to be a copy, because public_key is moved into enc further down.
  base::Bytes kem_context = ephemeral.public_key;
  append(kem_context, pk_r);
  auto shared = kem_shared_secret(suite_.kem, base::view(*dh), kem_context);
  HpkeSealer out;
  out.enc = std::move(ephemeral.public_key);
  out.context = std::make_unique<HpkeContext>(suite_, key_schedule(suite_, std::move(shared), info));
  return out;
}

TlsResult<HpkeSealer> Hpke::setup_sealer(base::ByteView info, base::ByteView recipient_public_key,
                                         const RandomSource& random) const {
  auto ephemeral = generate_key_pair(random);
  if (!ephemeral) return tls_fail(ephemeral.error());
  return encap(info, recipient_public_key, std::move(*ephemeral));
}

TlsResult<HpkeSealer> Hpke::setup_sealer_derand(base::ByteView info, base::ByteView recipient_public_key,
                                                base::ByteView ikm_e) const {
  auto ephemeral = derive_key_pair(ikm_e);
  if (!ephemeral) return tls_fail(ephemeral.error());
  return encap(info, recipient_public_key, std::move(*ephemeral));
}

TlsResult<std::unique_ptr<HpkeContext>> Hpke::setup_opener(base::ByteView info, base::ByteView enc,
                                                           base::ByteView recipient_private_key) const {
  auto dh = x25519_dh(recipient_private_key, enc);
  if (!dh) return tls_fail(dh.error());
  // The recipient's public key is recomputed from the private one to complete the same kem_context
  // as in encap.
  auto pk_r = x25519_public_of(recipient_private_key);
  if (!pk_r) return tls_fail(pk_r.error());
  base::Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, *pk_r);
  auto shared = kem_shared_secret(suite_.kem, base::view(*dh), kem_context);
  return std::make_unique<HpkeContext>(suite_, key_schedule(suite_, std::move(shared), info));
}

}  // namespace zelmio::tls::crypto
