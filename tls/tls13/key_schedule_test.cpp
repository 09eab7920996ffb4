// The key schedule against the "Simple 1-RTT Handshake" trace of RFC 8448
// section 3 (TLS_AES_128_GCM_SHA256, X25519), for both providers, and the
// schedule's own rules: label encoding, exporter limits, key updates.

#include <gtest/gtest.h>

#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/msgs/test_util.h"
#include "tls/tls13/key_schedule.h"

namespace zelmio::tls::tls13 {
namespace {

using msgs::testing::hex;
using msgs::testing::hex_of;

// Values printed in RFC 8448 section 3.
constexpr const char* kSharedSecret = "8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8";
// Transcript hash through ServerHello, the input to both handshake traffic secrets.
constexpr const char* kHashChSh = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
// Transcript hash through the client's Finished, the input to the resumption master secret.
constexpr const char* kHashChClientFinished = "209145a96ee8e2a122ff810047cc952684658d6049e86429426db87c54ad143d";

// The parameter picks the provider: true the backend one, false the default one. Both must
// reproduce the same trace values.
class Rfc8448 : public ::testing::TestWithParam<bool> {
 protected:
  const Tls13CipherSuite& suite() const {
    return GetParam() ? crypto::backend_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256)
                      : crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  }
};

// Walks one KeySchedule through its stages in order. Each input call replaces the secret that
// later derive calls start from, so moving a check across an input call changes its expected
// value.
TEST_P(Rfc8448, SecretsAndTrafficKeys) {
  KeySchedule ks = KeySchedule::without_psk(suite());
  // With no PSK and no shared secret mixed in yet, this value depends on the suite's hash alone,
  // not on the handshake.
  EXPECT_EQ(hex_of(ks.hkdf_expand_label(SecretKind::DerivedSecret).view()),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  ks.input_secret(hex(kSharedSecret));
  auto chs = ks.derive(SecretKind::ClientHandshakeTrafficSecret, hex(kHashChSh));
  auto shs = ks.derive(SecretKind::ServerHandshakeTrafficSecret, hex(kHashChSh));
  EXPECT_EQ(hex_of(chs.view()), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(hex_of(shs.view()), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // The same label as in the first check gives a different value, because the schedule now holds
  // the handshake secret.
  EXPECT_EQ(hex_of(ks.hkdf_expand_label(SecretKind::DerivedSecret).view()),
            "43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4");

  // 16 is the AES-128 key length in bytes; the IV is 12 bytes, hence 24 hex digits below.
  auto skeys = derive_traffic_key_and_iv(*suite().hkdf, shs, 16);
  EXPECT_EQ(hex_of(skeys.key.view()), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(hex_of(skeys.iv.bytes), "5d313eb2671276ee13000b30");
  auto ckeys = derive_traffic_key_and_iv(*suite().hkdf, chs, 16);
  EXPECT_EQ(hex_of(ckeys.key.view()), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(hex_of(ckeys.iv.bytes), "5bd3c71b836e0b76bb73265f");

  // Moves on to the master secret, which takes no new key material. The handshake secrets can no
  // longer be derived from ks after this.
  ks.input_empty();
  EXPECT_EQ(hex_of(ks.derive(SecretKind::ResumptionMasterSecret, hex(kHashChClientFinished)).view()),
            "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");
  // Application traffic keys from the trace's application traffic secrets.
  HashBlock sap(hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643"));
  // Both application secrets are given as literals rather than derived from ks, so these key
  // checks stand apart from the stages above.
  HashBlock cap(hex("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5"));
  auto sap_keys = derive_traffic_key_and_iv(*suite().hkdf, sap, 16);
  EXPECT_EQ(hex_of(sap_keys.key.view()), "9f02283b6c9c07efc26bb9f2ac92e356");
  EXPECT_EQ(hex_of(sap_keys.iv.bytes), "cf782b88dd83549aadf1e984");
  auto cap_keys = derive_traffic_key_and_iv(*suite().hkdf, cap, 16);
  EXPECT_EQ(hex_of(cap_keys.key.view()), "17422dda596ed5d9acd890e3c63f5051");
  EXPECT_EQ(hex_of(cap_keys.iv.bytes), "5b78923dee08579033e523d9");
}

INSTANTIATE_TEST_SUITE_P(BothProviders, Rfc8448, ::testing::Values(false, true));

// Records the pieces the expander receives.
class RecordingExpander final : public PrkExpander {
 public:
  // Mutable because expand_into is const. Each call clears it first, so it holds the last call's
  // pieces, empty ones included.
  mutable std::vector<base::Bytes> pieces;
  std::expected<void, OutputLengthError> expand_into(std::span<const base::ByteView> info,
                                                     std::span<std::uint8_t>) const override {
    pieces.clear();
    for (auto p : info) pieces.emplace_back(p.begin(), p.end());
    return {};
  }
  HashBlock expand_block(std::span<const base::ByteView>) const override { return HashBlock(32); }
  std::size_t expander_hash_length() const override { return 32; }
};

TEST(KeySchedule, LabelInfoIsSixPieces) {
  RecordingExpander e;
  std::uint8_t key[16];
  ASSERT_TRUE(hkdf_expand_label_into(e, "key", {}, key));
  base::Bytes joined;
  for (const auto& p : e.pieces) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(e.pieces.size(), 6u);
  // 0010 is the output length 16, 09 the length of "tls13 key" (6 + 3), and the final 00 the
  // length of the empty context. The literal's breaks do not follow the field boundaries.
  EXPECT_EQ(hex_of(joined), "00100974" "6c73313320" "6b657900");
  std::uint8_t iv[12];
  ASSERT_TRUE(hkdf_expand_label_into(e, "iv", {}, iv));
  joined.clear();
  for (const auto& p : e.pieces) joined.insert(joined.end(), p.begin(), p.end());
  // Here the output length is 12 (000c) and the label "tls13 iv" has 6 + 2 = 8 characters.
  EXPECT_EQ(hex_of(joined), "000c08" "746c73313320" "697600");
}

// Fills in the trace's application secrets for any suite. The result keeps a pointer to the suite,
// which must therefore outlive it.
TrafficSecrets secrets_for(const Tls13CipherSuite& suite) {
  TrafficSecrets s;
  s.suite = &suite;
  s.client = HashBlock(hex("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5"));
  s.server = HashBlock(hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643"));
  s.exporter = HashBlock(hex("fe22f881176eda18eb8f44529e6792c50c9a3f89452f68d8ae311b4309d3cf50"));
  return s;
}

TEST(KeySchedule, ExporterLimitsAndAbsentContext) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  auto s = secrets_for(suite);
  // HKDF yields at most 255 blocks of the hash length: 255 * 32 = 8160 bytes with SHA-256. The
  // second buffer is one byte over.
  base::Bytes ok(255 * 32), too_long(255 * 32 + 1);
  EXPECT_TRUE(export_keying_material(s, ok, base::as_bytes("label"), std::nullopt));
  auto refused = export_keying_material(s, too_long, base::as_bytes("label"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TlsError::general("exporting too much"));
  base::Bytes a(32), b(32), c(32);
  ASSERT_TRUE(export_keying_material(s, a, base::as_bytes("x"), std::nullopt));
  // An empty context must export the same bytes as an absent one, since TLS 1.3 does not tell them
  // apart; only "ctx" changes the output.
  ASSERT_TRUE(export_keying_material(s, b, base::as_bytes("x"), base::ByteView{}));
  ASSERT_TRUE(export_keying_material(s, c, base::as_bytes("x"), base::as_bytes("ctx")));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// Updates the write keys in mid-sequence, sends data, then opens both queued records with
// separately derived decrypters to show which key and sequence number protected each.
TEST(KeySchedule, KeyUpdateRecordUsesTheOldKeysAndDataTheNew) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_CHACHA20_POLY1305_SHA256);
  auto secrets = secrets_for(suite);
  CommonState common;
  common.version = ProtocolVersion::Tls13;
  tls13_install_encrypter(suite, secrets.client, common.records);
  EXPECT_EQ(common.records.write_seq_max, kSeqSoftLimit);
  // A nonzero start makes the reset to 0 visible and fixes the sequence number the key-update
  // record must be opened with.
  common.records.write_seq = 5;
  // Copied before the update, which replaces secrets.client in place. The copy opens the first
  // record below, the new value the second.
  HashBlock old_secret = secrets.client;
  tls13_update_encrypter(secrets, common);
  EXPECT_EQ(common.records.write_seq, 0u);
  ASSERT_TRUE(common.pending_key_update_record);
  // Copied while still pending, for comparison with the first chunk that leaves the queue.
  base::Bytes ku = *common.pending_key_update_record;
  common.start_traffic(nullptr);
  base::Bytes data = base::to_bytes("after");
  base::ByteView chunks[] = {data};
  ChunkVecBuffer unused;
  // "after" is 5 bytes. An error turns into 0 and fails the assertion too.
  ASSERT_EQ(common.write_plaintext(chunks, unused).value_or(0), 5u);
  // The key update went out first, then the data record.
  auto first = common.tls_out.pop_front_chunk();
  // Each record is a chunk of its own, so two pops give the two records in sending order.
  auto second = common.tls_out.pop_front_chunk();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, ku);
  // The old keys continue at sequence 5. Skipping 5 bytes drops the record header. The decrypter
  // gets a mutable view of the chunk, so the comparison with ku comes first.
  auto old_dec = derive_traffic_secret(suite, old_secret);
  auto opened = old_dec->decrypt_record(
      InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, std::span<std::uint8_t>(*first).subspan(5)}, 5);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, ContentType::Handshake);
  // Type 0x18 is key_update, 000001 the body length, and the last 00 asks for no update in return.
  EXPECT_EQ(hex_of(opened->payload), "1800000100");
  // The new keys count from 0, so the first data record opens at sequence 0.
  auto new_dec = derive_traffic_secret(suite, secrets.client);
  auto data_opened = new_dec->decrypt_record(
      InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, std::span<std::uint8_t>(*second).subspan(5)}, 0);
  ASSERT_TRUE(data_opened);
  EXPECT_EQ(base::as_text(data_opened->payload), "after");
}

TEST(KeySchedule, AesGcmWriteLimitIsItsConfidentialityLimit) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_AES_256_GCM_SHA384);
  RecordLayer records;
  // The secret is as long as the suite's hash output, 48 bytes for SHA-384.
  tls13_install_encrypter(suite, HashBlock(base::Bytes(48, 1)), records);
  // 2^24 is 16,777,216 records, whereas the ChaCha20-Poly1305 suite above gets kSeqSoftLimit.
  EXPECT_EQ(records.write_seq_max, std::uint64_t{1} << 24);
  EXPECT_EQ(records.encrypt_state, DirectionState::Active);
}

TEST(KeySchedule, FinishedMacIsHmacOverTheTranscriptUnderTheFinishedKey) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  HashBlock base(hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  auto mac = tls13_sign_finished(suite, base, hex("0000000000000000000000000000000000000000000000000000000000000000"));
  auto expander = suite.hkdf->hkdf_from_okm(base);
  // Rebuilds the MAC by hand: expand the base secret with the label "finished" and an empty
  // context, then run HMAC with that key over the same 32-byte transcript hash.
  auto fk = hkdf_expand_label_block(*expander, "finished", {});
  EXPECT_EQ(mac, suite.hkdf->hkdf_hmac_sign(fk, base::Bytes(32, 0)));
  EXPECT_EQ(mac.size(), 32u);
}

}  // namespace
}  // namespace zelmio::tls::tls13
