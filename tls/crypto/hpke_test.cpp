// HPKE base mode: the published test vector of RFC 9180 appendix A.1.1
// (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM) step by step, then
// every suite we run sealing and opening across a sender and a recipient,
// and the refusals (wrong tag, export-only AEAD, bad keys, unknown suites).

#include <gtest/gtest.h>

#include "tls/crypto/default/provider.h"
#include "tls/crypto/hpke.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::crypto {
namespace {

using msgs::testing::hex;

// Copies the secret out as plain bytes, so that EXPECT_EQ can compare it with the decoded vectors
// and print both on a mismatch.
base::Bytes bytes_of(const base::SecretBytes& s) { return s.get(); }

// The suite of the published vector. The refusal test starts from it too, changing one field at a
// time.
const HpkeSuite kA1{HpkeKem::DHKEM_X25519_HKDF_SHA256, {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}};

// RFC 9180 A.1.1.
struct A1 {
  base::Bytes info = hex("4f6465206f6e2061204772656369616e2055726e");
  // Used twice below: derive_key_pair turns it into sk_em and pk_em, and setup_sealer_derand must
  // reach the same pair inside, which shows as enc being equal to pk_em.
  base::Bytes ikm_e = hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
  base::Bytes pk_em = hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  base::Bytes sk_em = hex("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  base::Bytes ikm_r = hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
  base::Bytes sk_rm = hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  base::Bytes shared_secret = hex("fe03340bc6000a724932d44832fc8a166231d80bebd7d1fd33b4ef0edd3985f2");
  // 16 bytes, the AES-128 key size; the base nonce after it has the 12 bytes of a GCM nonce.
  base::Bytes key = hex("4531685d41d65f03dc48f6b8302c05b0");
  base::Bytes base_nonce = hex("56d890e5accaaf011cff4b7d");
  base::Bytes exporter_secret = hex("45fa57b0b4bb2bfac11df3b8b598214d8dbc7b670ba73d20be92ef4f57cc53d9");
  base::Bytes plaintext = hex("4265617574792069732074727574682c20747275746820626561757479");
  // Both fields stay hex text and are decoded at use, which lets a failure message print the aad
  // readably.
  struct Sealed {
    const char* aad;
    const char* ct;
  };
  // The order is part of the vector. Entry i was sealed under sequence number i, so the three
  // match only when one context seals them in turn from 0. Each ciphertext is 45 bytes: 29 of
  // plaintext and a 16-byte tag.
  std::vector<Sealed> sealed{
      {"436f756e742d30",
       "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {"436f756e742d31",
       "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
      {"436f756e742d32",
       "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
  };
  struct Exported {
    const char* context;
    const char* value;
  };
  // Each value is 32 bytes, the length the test asks for. HKDF-Expand labels in RFC 9180 include
  // the output length, so asking for another length would change all the bytes, not just cut or
  // extend them.
  std::vector<Exported> exported{
      {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
  };
};

// Follows the vector in the order of the protocol: key pairs, the sender's set-up, the key
// schedule, messages, exports. A failure early on explains the later ones, so read the first
// mismatch.
TEST(Hpke, Rfc9180BaseVectorX25519Sha256Aes128) {
  A1 v;
  auto hpke = Hpke::find(kA1);
  ASSERT_TRUE(hpke);
  auto eph = hpke->derive_key_pair(v.ikm_e);
  ASSERT_TRUE(eph);
  EXPECT_EQ(bytes_of(eph->private_key), v.sk_em);
  EXPECT_EQ(eph->public_key, v.pk_em);
  auto recipient = hpke->derive_key_pair(v.ikm_r);
  ASSERT_TRUE(recipient);
  EXPECT_EQ(bytes_of(recipient->private_key), v.sk_rm);

  // The derand form is what makes this repeatable: with a random ephemeral key, enc and every
  // secret below would differ on each run.
  auto sealer = hpke->setup_sealer_derand(v.info, recipient->public_key, v.ikm_e);
  ASSERT_TRUE(sealer);
  EXPECT_EQ(sealer->enc, v.pk_em);
  const auto& s = sealer->context->secrets();
  EXPECT_EQ(bytes_of(s.shared_secret), v.shared_secret);
  EXPECT_EQ(bytes_of(s.key), v.key);
  EXPECT_EQ(s.base_nonce, v.base_nonce);
  EXPECT_EQ(bytes_of(s.exporter_secret), v.exporter_secret);

  // Built from enc and the private key alone, as a real recipient would be; it shares no state
  // with the sealer and counts its own messages.
  auto opener = hpke->setup_opener(v.info, sealer->enc, base::view(recipient->private_key));
  ASSERT_TRUE(opener);
  for (const auto& c : v.sealed) {
    auto ct = sealer->context->seal(hex(c.aad), v.plaintext);
    ASSERT_TRUE(ct);
    EXPECT_EQ(*ct, hex(c.ct)) << c.aad;
    // Opens the published ciphertext rather than ours, so the opener is checked on its own even if
    // seal goes wrong.
    auto pt = (*opener)->open(hex(c.aad), hex(c.ct));
    ASSERT_TRUE(pt) << c.aad;
    EXPECT_EQ(*pt, v.plaintext);
  }
  // Three messages have passed through both contexts by now, and the exports still match: they
  // depend on the exporter secret and not on the sequence number.
  for (const auto& e : v.exported) {
    auto ours = sealer->context->export_secret(hex(e.context), 32);
    auto theirs = (*opener)->export_secret(hex(e.context), 32);
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(bytes_of(*ours), hex(e.value)) << e.context;
    EXPECT_EQ(bytes_of(*theirs), hex(e.value)) << e.context;
  }
}

// Runs the nine pairs of three KDFs and three AEADs with random keys. There are no fixed values to
// compare with here, so it checks sizes, agreement of the two sides, and failure once any input of
// the set-up differs.
TEST(Hpke, EverySuiteSealsForTheRecipientOnly) {
  auto provider = default_crypto_provider();
  const auto& random = *provider.secure_random;
  for (auto kdf : {HpkeKdf::HKDF_SHA256, HpkeKdf::HKDF_SHA384, HpkeKdf::HKDF_SHA512}) {
    for (auto aead : {HpkeAead::AES_128_GCM, HpkeAead::AES_256_GCM, HpkeAead::CHACHA20_POLY_1305}) {
      HpkeSuite suite{HpkeKem::DHKEM_X25519_HKDF_SHA256, {kdf, aead}};
      SCOPED_TRACE(debug_name(kdf) + " " + debug_name(aead));
      auto hpke = Hpke::find(suite);
      ASSERT_TRUE(hpke);
      auto recipient = hpke->generate_key_pair(random);
      ASSERT_TRUE(recipient);
      auto sealer = hpke->setup_sealer(base::as_bytes("info"), recipient->public_key, random);
      ASSERT_TRUE(sealer);
      // The key length follows the AEAD: 16 bytes for AES-128-GCM, 32 for the other two.
      EXPECT_EQ(sealer->context->secrets().key.size(), aead == HpkeAead::AES_128_GCM ? 16u : 32u);
      // The exporter secret is one output of the suite's KDF hash: 32, 48 or 64 bytes.
      EXPECT_EQ(sealer->context->secrets().exporter_secret.size(),
                kdf == HpkeKdf::HKDF_SHA256 ? 32u : kdf == HpkeKdf::HKDF_SHA384 ? 48u : 64u);
      // The same aad and plaintext twice, so only the sequence number can make the two ciphertexts
      // differ.
      auto first = sealer->context->seal(base::as_bytes("aad"), base::as_bytes("hello"));
      auto second = sealer->context->seal(base::as_bytes("aad"), base::as_bytes("hello"));
      ASSERT_TRUE(first && second);
      EXPECT_NE(*first, *second) << "each message has its own nonce";
      EXPECT_EQ(sealer->context->sequence(), 2u);

      auto opener = hpke->setup_opener(base::as_bytes("info"), sealer->enc, base::view(recipient->private_key));
      ASSERT_TRUE(opener);
      // A tampered message is refused and does not use up its sequence number.
      base::Bytes bad = *first;
      // The last byte belongs to the tag, so the ciphertext proper is intact and the tag
      // comparison alone has to catch this.
      bad.back() ^= 1;
      EXPECT_EQ((*opener)->open(base::as_bytes("aad"), bad).error(), TlsError(TlsError::Kind::DecryptError));
      const base::Bytes hello{'h', 'e', 'l', 'l', 'o'};
      // Opens only if the failed attempt left the sequence at 0; had it moved to 1, the nonce
      // would no longer fit the first message. The next line then needs it at exactly 1.
      EXPECT_EQ((*opener)->open(base::as_bytes("aad"), *first), hello);
      EXPECT_EQ((*opener)->open(base::as_bytes("aad"), *second), hello);

      // Another info, or another recipient key, opens nothing.
      auto other_info = hpke->setup_opener(base::as_bytes("other"), sealer->enc, base::view(recipient->private_key));
      // Set-up succeeds because base mode carries nothing to check info or the key against. The
      // mismatch gives other keys and shows only when a tag is verified.
      ASSERT_TRUE(other_info);
      EXPECT_FALSE((*other_info)->open(base::as_bytes("aad"), *first));
      auto stranger = hpke->generate_key_pair(random);
      // X25519 accepts any 32-byte private key, so this too yields a working context, just with an
      // unrelated shared secret.
      auto wrong_key = hpke->setup_opener(base::as_bytes("info"), sealer->enc, base::view(stranger->private_key));
      ASSERT_TRUE(wrong_key);
      EXPECT_FALSE((*wrong_key)->open(base::as_bytes("aad"), *first));
    }
  }
}

// Covers what must fail and with which error, then the export-only suite, where the message calls
// fail but exporting works on both sides.
TEST(Hpke, RefusalsAndExportOnly) {
  auto provider = default_crypto_provider();
  const auto& random = *provider.secure_random;
  // Suites we do not run.
  EXPECT_FALSE(Hpke::find({HpkeKem::DHKEM_P256_HKDF_SHA256, {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}}));
  // Only the KDF differs from kA1, so the refusal must come from that field; the next line does
  // the same for the AEAD.
  EXPECT_FALSE(Hpke::find({HpkeKem::DHKEM_X25519_HKDF_SHA256, {static_cast<HpkeKdf>(9), HpkeAead::AES_128_GCM}}));
  EXPECT_FALSE(Hpke::find({HpkeKem::DHKEM_X25519_HKDF_SHA256, {HpkeKdf::HKDF_SHA256, static_cast<HpkeAead>(9)}}));

  auto hpke = Hpke::find(kA1);
  ASSERT_TRUE(hpke);
  // Public keys of the wrong size, and the low-order point 0 (all-zero
  // shared secret), are refused rather than sealed to.
  for (const base::Bytes& pk : {base::Bytes(31, 7), base::Bytes(33, 7), base::Bytes(32, 0), base::Bytes{}}) {
    // The sizes 31, 33 and 0 fail on length. The 32 zero bytes have the right length and can fail
    // only on the key agreement itself, so the size printed below tells the cases apart.
    auto sealer = hpke->setup_sealer({}, pk, random);
    ASSERT_FALSE(sealer) << pk.size();
    EXPECT_EQ(sealer.error().kind(), TlsError::Kind::General);
  }
  auto recipient = hpke->generate_key_pair(random);
  ASSERT_TRUE(recipient);
  // Any 32 bytes can stand as an X25519 public value, so set-up works without a real sender and
  // the test reaches open.
  auto opener = hpke->setup_opener({}, base::Bytes(32, 7), base::view(recipient->private_key));
  ASSERT_TRUE(opener);
  // GCM tags are 16 bytes; with 15 there is no tag to split off, so the length has to be handled
  // before any decryption.
  EXPECT_FALSE((*opener)->open({}, base::Bytes(15, 0))) << "shorter than a tag";

  // Export-only: keys for exporting, none for messages.
  auto exporter = Hpke::find({HpkeKem::DHKEM_X25519_HKDF_SHA256, {HpkeKdf::HKDF_SHA256, HpkeAead::EXPORT_ONLY}});
  ASSERT_TRUE(exporter);
  auto sealer = exporter->setup_sealer({}, recipient->public_key, random);
  ASSERT_TRUE(sealer);
  EXPECT_EQ(sealer->context->seal({}, base::as_bytes("x")).error(), TlsError(TlsError::Kind::EncryptError));
  // 64 bytes take two SHA-256 blocks, so the export goes past the first round of HKDF-Expand.
  auto exported = sealer->context->export_secret(base::as_bytes("ctx"), 64);
  ASSERT_TRUE(exported);
  auto opener2 = exporter->setup_opener({}, sealer->enc, base::view(recipient->private_key));
  ASSERT_TRUE(opener2);
  EXPECT_EQ(bytes_of(*(*opener2)->export_secret(base::as_bytes("ctx"), 64)), bytes_of(*exported));
  // The limit is 255 hash lengths, 8160 bytes for SHA-256; this asks for 8161.
  EXPECT_FALSE(sealer->context->export_secret({}, 255 * 32 + 1)) << "more than HKDF can give";
}

}  // namespace
}  // namespace zelmio::tls::crypto
