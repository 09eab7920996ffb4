// The key schedule against the "Simple 1-RTT Handshake" trace of RFC 8448
// section 3 (TLS_AES_128_GCM_SHA256, X25519), for both providers, and the
// schedule's own rules: label encoding, exporter limits, key updates.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/msgs/test_util.h"
#include "tls/keys/tls13_key_schedule.h"

namespace zelmio::tls::tls13 {
namespace {

using msgs::testing::hex;
using msgs::testing::hex_of;

// Values printed in RFC 8448 section 3.
constexpr const char* kSharedSecret = "8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8";
// The transcript hashes are taken at three points of the handshake, and a secret only matches the
// trace with the hash of its own point. This first one feeds the two handshake traffic secrets.
constexpr const char* kHashChSh = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
constexpr const char* kHashChServerFinished = "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
constexpr const char* kHashChClientFinished = "209145a96ee8e2a122ff810047cc952684658d6049e86429426db87c54ad143d";

// Runs each TEST_P below once per crypto provider. The parameter picks the suite: true takes the
// backend provider, false the default one, and both must reproduce the same trace values.
class Rfc8448 : public ::testing::TestWithParam<bool> {
 protected:
  const Tls13CipherSuite& suite() const {
    return GetParam() ? crypto::backend_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256)
                      : crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  }
};

// Walks one schedule through early, handshake and master stage. The schedule holds a single
// current secret, so whatever belongs to a stage has to be derived before the next input call
// replaces it.
TEST_P(Rfc8448, SecretsAndTrafficKeys) {
  KeySchedule ks = KeySchedule::without_psk(suite());
  // This "derived" secret is the salt that input_secret computes internally for the next extract.
  // Checking it on its own tells a wrong early secret from a wrong extract step.
  EXPECT_EQ(hex_of(ks.hkdf_expand_label(SecretKind::DerivedSecret).view()),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  // From here on the schedule is in its handshake stage. The shared secret goes in directly, so no
  // key exchange object is needed.
  ks.input_secret(hex(kSharedSecret));
  // derive is const and leaves the stage as it is, so client and server secrets can come from the
  // same schedule in either order.
  auto chs = ks.derive(SecretKind::ClientHandshakeTrafficSecret, hex(kHashChSh));
  auto shs = ks.derive(SecretKind::ServerHandshakeTrafficSecret, hex(kHashChSh));
  EXPECT_EQ(hex_of(chs.view()), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(hex_of(shs.view()), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // The same call as before input_secret now gives another value, because it expands the handshake
  // secret. The result is the salt for the master stage.
  EXPECT_EQ(hex_of(ks.hkdf_expand_label(SecretKind::DerivedSecret).view()),
            "43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4");

  // 16 is the AES-128 key length in bytes, which the caller has to pass because the HKDF alone
  // does not know the AEAD. The IV has a fixed 12 bytes, hence the 24 hex digits below.
  auto skeys = derive_traffic_key_and_iv(*suite().hkdf, shs, 16);
  EXPECT_EQ(hex_of(skeys.key.view()), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(hex_of(skeys.iv.bytes), "5d313eb2671276ee13000b30");
  auto ckeys = derive_traffic_key_and_iv(*suite().hkdf, chs, 16);
  EXPECT_EQ(hex_of(ckeys.key.view()), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(hex_of(ckeys.iv.bytes), "5bd3c71b836e0b76bb73265f");

  // Extracts zeros to reach the master stage. The handshake secrets can no longer be derived after
  // this, so chs and shs were taken earlier.
  ks.input_empty();
  // The resumption secret covers the transcript up to the client's Finished, while the application
  // and exporter secrets below stop at the server's. Using one hash for both would break the
  // match.
  EXPECT_EQ(hex_of(ks.derive(SecretKind::ResumptionMasterSecret, hex(kHashChClientFinished)).view()),
            "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");
  // The traffic stage from the transcript up to the server's Finished.
  HashBlock cap = ks.derive(SecretKind::ClientApplicationTrafficSecret, hex(kHashChServerFinished));
  HashBlock sap = ks.derive(SecretKind::ServerApplicationTrafficSecret, hex(kHashChServerFinished));
  EXPECT_EQ(hex_of(cap.view()), "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(hex_of(sap.view()), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  EXPECT_EQ(hex_of(ks.derive(SecretKind::ExporterMasterSecret, hex(kHashChServerFinished)).view()),
            "fe22f881176eda18eb8f44529e6792c50c9a3f89452f68d8ae311b4309d3cf50");
  auto sap_keys = derive_traffic_key_and_iv(*suite().hkdf, sap, 16);
  EXPECT_EQ(hex_of(sap_keys.key.view()), "9f02283b6c9c07efc26bb9f2ac92e356");
  EXPECT_EQ(hex_of(sap_keys.iv.bytes), "cf782b88dd83549aadf1e984");
  auto cap_keys = derive_traffic_key_and_iv(*suite().hkdf, cap, 16);
  EXPECT_EQ(hex_of(cap_keys.key.view()), "17422dda596ed5d9acd890e3c63f5051");
  EXPECT_EQ(hex_of(cap_keys.iv.bytes), "5b78923dee08579033e523d9");
}

// The Finished keys of both sides and the client's verify_data, over the
// transcript up to the server's Finished. The server's verify_data covers a
// transcript hash the trace does not print, so it is not checked here.
TEST_P(Rfc8448, FinishedKeysAndClientVerifyData) {
  // Both base secrets are the trace's own values, not results of the schedule, so a failure here
  // points at the Finished code and not at an earlier extract.
  HashBlock chs(hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  HashBlock shs(hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));
  // The finished key is an expansion of the traffic secret with an empty context. hkdf_from_okm
  // uses the secret as the expander's key as it is, without another extract.
  EXPECT_EQ(hex_of(hkdf_expand_label_block(*suite().hkdf->hkdf_from_okm(chs), "finished", {}).view()),
            "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4");
  EXPECT_EQ(hex_of(hkdf_expand_label_block(*suite().hkdf->hkdf_from_okm(shs), "finished", {}).view()),
            "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
  // The client's MAC is keyed from its handshake traffic secret, not from the application secret,
  // although its transcript already includes the server's Finished.
  EXPECT_EQ(hex_of(tls13_sign_finished(suite(), chs, hex(kHashChServerFinished)).view()),
            "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");
}

// Index 0 in the test names is the default provider and index 1 the backend. The instantiation
// covers the whole suite, including ResumptionBinder, which is defined further down.
INSTANTIATE_TEST_SUITE_P(BothProviders, Rfc8448, ::testing::Values(false, true));

// Records the pieces the expander receives.
class RecordingExpander final : public PrkExpander {
 public:
  // Mutable because expand_into is const. The pieces are copied since the views are only good
  // during the call.
  mutable std::vector<base::Bytes> pieces;
  std::expected<void, OutputLengthError> expand_into(std::span<const base::ByteView> info,
                                                     std::span<std::uint8_t>) const override {
    // Each call starts afresh, so pieces holds the info of the latest expansion only. The output
    // buffer is left unwritten, which is enough for a test that looks at the info alone.
    pieces.clear();
    for (auto p : info) pieces.emplace_back(p.begin(), p.end());
    return {};
  }
  HashBlock expand_block(std::span<const base::ByteView>) const override { return HashBlock(32); }
  std::size_t expander_hash_length() const override { return 32; }
};

// Pins the encoded HkdfLabel byte for byte, independent of any real HKDF, and that it arrives in
// pieces.
TEST(KeySchedule, LabelInfoIsSixPieces) {
  RecordingExpander e;
  std::uint8_t key[16];
  ASSERT_TRUE(hkdf_expand_label_into(e, "key", {}, key));
  base::Bytes joined;
  for (const auto& p : e.pieces) joined.insert(joined.end(), p.begin(), p.end());
  // The count stays six even with an empty context, whose piece is then simply empty.
  EXPECT_EQ(e.pieces.size(), 6u);
  // Output length 16 gives 0010, then 09 is the length of "tls13 " plus "key" (6 + 3), then the
  // label bytes, and the last 00 is the length of the empty context. That makes 13 bytes.
  EXPECT_EQ(hex_of(joined), "00100974" "6c73313320" "6b657900");
  std::uint8_t iv[12];
  ASSERT_TRUE(hkdf_expand_label_into(e, "iv", {}, iv));
  joined.clear();
  for (const auto& p : e.pieces) joined.insert(joined.end(), p.begin(), p.end());
  // For the IV the output length is 12 (000c) and the label length 6 + 2 = 8. The length follows
  // the span passed in, so a buffer of the wrong size would change the derived bytes too.
  EXPECT_EQ(hex_of(joined), "000c08" "746c73313320" "697600");
}

// Application and exporter secrets of the trace, 32 bytes each, so they fit a suite with a 32-byte
// hash. The result keeps a pointer to the suite, which must outlive it.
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
  // HKDF-Expand numbers its blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, are the
  // most it can give. 8161 is the first refused length.
  base::Bytes ok(255 * 32), too_long(255 * 32 + 1);
  EXPECT_TRUE(export_keying_material(s, ok, base::as_bytes("label"), std::nullopt));
  auto refused = export_keying_material(s, too_long, base::as_bytes("label"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TlsError::general("exporting too much"));
  base::Bytes a(32), b(32), c(32);
  ASSERT_TRUE(export_keying_material(s, a, base::as_bytes("x"), std::nullopt));
  ASSERT_TRUE(export_keying_material(s, b, base::as_bytes("x"), base::ByteView{}));
  ASSERT_TRUE(export_keying_material(s, c, base::as_bytes("x"), base::as_bytes("ctx")));
  // An absent context and an empty one export the same bytes, as the TLS 1.3 exporter hashes an
  // empty string in both cases. A non-empty context must change the output.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(KeySchedule, KeyUpdateRecordUsesTheOldKeysAndDataTheNew) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_CHACHA20_POLY1305_SHA256);
  auto secrets = secrets_for(suite);
  CommonState common;
  common.version = ProtocolVersion::Tls13;
  tls13_install_encrypter(suite, secrets.client, common.records);
  EXPECT_EQ(common.records.write_seq_max, kSeqSoftLimit);
  // A number other than 0 shows that the KeyUpdate record continues the old sequence while the new
  // keys restart. It has to be used again below to open that record.
  common.records.write_seq = 5;
  // Copied first, because the update overwrites secrets.client in place and the old secret would
  // be gone.
  HashBlock old_secret = secrets.client;
  tls13_update_encrypter(secrets, common);
  EXPECT_EQ(common.records.write_seq, 0u);
  ASSERT_TRUE(common.pending_key_update_record);
  // Kept for comparison with what is sent, since the pending record is due to leave with the next
  // write.
  base::Bytes ku = *common.pending_key_update_record;
  common.start_traffic(nullptr);
  base::Bytes data = base::to_bytes("after");
  base::ByteView chunks[] = {data};
  ChunkVecBuffer unused;
  // "after" is 5 bytes. An error becomes 0 and fails the check as well.
  ASSERT_EQ(common.write_plaintext(chunks, unused).value_or(0), 5u);
  // The key update went out first, then the data record.
  auto first = common.tls_out.pop_front_chunk();
  auto second = common.tls_out.pop_front_chunk();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, ku);
  auto old_dec = derive_traffic_secret(suite, old_secret);
  // Opens only with the old secret and sequence 5. The subspan skips the 5-byte record header, and
  // the outer type is ApplicationData because TLS 1.3 hides the real one inside the ciphertext.
  auto opened = old_dec->decrypt_record(
      InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, std::span<std::uint8_t>(*first).subspan(5)}, 5);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, ContentType::Handshake);
  // Type 0x18 (key_update), a 3-byte length of 1, and the body 00, update_not_requested.
  EXPECT_EQ(hex_of(opened->payload), "1800000100");
  auto new_dec = derive_traffic_secret(suite, secrets.client);
  // Sequence 0 under the replaced secret proves that the installed encrypter and the stored secret
  // moved together.
  auto data_opened = new_dec->decrypt_record(
      InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, std::span<std::uint8_t>(*second).subspan(5)}, 0);
  ASSERT_TRUE(data_opened);
  EXPECT_EQ(base::as_text(data_opened->payload), "after");
}

TEST(KeySchedule, AesGcmWriteLimitIsItsConfidentialityLimit) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_AES_256_GCM_SHA384);
  RecordLayer records;
  // A SHA-384 suite needs a 48-byte secret. Its content has no bearing on the limit.
  tls13_install_encrypter(suite, HashBlock(base::Bytes(48, 1)), records);
  // 2^24 = 16,777,216 records, a tighter bound than the soft limit the ChaCha20 suite got above.
  EXPECT_EQ(records.write_seq_max, std::uint64_t{1} << 24);
  EXPECT_EQ(records.encrypt_state, DirectionState::Active);
}

TEST(KeySchedule, FinishedMacIsHmacOverTheTranscriptUnderTheFinishedKey) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  HashBlock base(hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  // The hash argument goes into the HMAC as given and is not hashed again, so 32 zero bytes serve
  // as well as a real transcript hash.
  auto mac = tls13_sign_finished(suite, base, hex("0000000000000000000000000000000000000000000000000000000000000000"));
  auto expander = suite.hkdf->hkdf_from_okm(base);
  auto fk = hkdf_expand_label_block(*expander, "finished", {});
  // Rebuilds the MAC in its two steps, expand then HMAC, over the same 32 zeros.
  EXPECT_EQ(mac, suite.hkdf->hkdf_hmac_sign(fk, base::Bytes(32, 0)));
  EXPECT_EQ(mac.size(), 32u);
}

// RFC 8448 section 4 (resumed 0-RTT handshake): the PSK from the first
// connection's ticket, the early secret, the binder key, and the binder over
// the hash of the hello cut before its binders.
TEST_P(Rfc8448, ResumptionBinder) {
  KeySchedule early =
      KeySchedule::from_psk(suite(), hex("4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3"));
  HashBlock binder_key = early.hkdf_expand_label(SecretKind::ResumptionPskBinderKey);
  EXPECT_EQ(hex_of(binder_key.view()), "69fe131a3bbad5d63c64eebcc30e395b9d8107726a13d074e389dbc8a4e47256");
  // A binder is a Finished MAC with the binder key in place of a traffic secret, so the same
  // function serves both.
  auto binder =
      tls13_sign_finished(suite(), binder_key, hex("63224b2e4573f2d3454ca84b9d009a04f6be9e05711a8396473aefa01e924a14"));
  EXPECT_EQ(hex_of(binder.view()), "3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d");
}

// A small ClientHello with one PSK identity and one zeroed binder. binder_len must be the suite's
// hash length: the hello's length fields count the binders even though the MAC leaves them out, so
// a later change of size would spoil the binder.
msgs::HandshakeMessagePayload hello_offering_psk(std::size_t binder_len) {
  msgs::ClientHelloPayload hello;
  hello.client_version = ProtocolVersion::Tls12;
  hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256};
  hello.compression_methods = {Compression::Null};
  hello.extensions->supported_versions = msgs::SupportedVersionsOffer{true, false};
  hello.extensions->psk_key_exchange_modes = msgs::PskKeyExchangeModesOffer{true, false};
  msgs::OfferedPsks offer;
  offer.identities.push_back(msgs::PskIdentity{base::Bytes(40, 0x77), 1234});
  offer.binders.push_back(base::Bytes(binder_len, 0));
  hello.extensions->pre_shared_key = std::move(offer);
  return msgs::HandshakeMessagePayload{std::move(hello)};
}

// The reference points into the message. It expects a ClientHello with a PSK offer: std::get
// throws for another body, and the optional is not checked.
const base::Bytes& first_binder(const msgs::HandshakeMessagePayload& m) {
  return std::get<msgs::ClientHelloPayload>(m.body).extensions->pre_shared_key->binders[0];
}

TEST(KeySchedule, PskBinderCoversTheTranscriptAndTheHelloUpToItsBinders) {
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  base::Bytes psk(32, 0x42);
  base::Bytes earlier = hex("fe000003 aabbcc");  // say, a retried exchange's messages
  auto message = hello_offering_psk(32);
  KeySchedule early = fill_psk_binder(suite, psk, earlier, message);

  // Independently: SHA-256 over the earlier bytes and the final hello less
  // its binders list (2-byte length, 1-byte binder length, 32 bytes).
  base::Bytes encoded;
  msgs::handshake_message_encode(message, encoded);
  // The binders list takes 2 + 1 + 32 = 35 bytes: 0021 is 33, the length byte plus the binder, and
  // 20 is 32. This relies on pre_shared_key being the last extension.
  ASSERT_EQ(hex_of(base::ByteView(encoded).last(35).first(3)), "002120");
  ASSERT_EQ(hex_of(base::ByteView(encoded).last(32)), hex_of(first_binder(message)));
  base::Bytes hashed = earlier;
  hashed.insert(hashed.end(), encoded.begin(), encoded.end() - 35);
  base::Bytes digest(32);
  // Hashed by OpenSSL directly, so the expected value does not pass through the suite's own hash.
  SHA256(hashed.data(), hashed.size(), digest.data());
  HashBlock binder_key = KeySchedule::from_psk(suite, psk).hkdf_expand_label(SecretKind::ResumptionPskBinderKey);
  HashBlock expected = tls13_sign_finished(suite, binder_key, digest);
  EXPECT_EQ(hex_of(first_binder(message)), hex_of(expected.view()));
  // The returned schedule is the PSK's early stage.
  EXPECT_EQ(early.hkdf_expand_label(SecretKind::ResumptionPskBinderKey), binder_key);

  // The placeholder's content does not matter, the transcript does.
  auto again = hello_offering_psk(32);
  // Same length but other bytes than the zeros of the first hello, so an equal binder shows that
  // the placeholder is not hashed.
  std::get<msgs::ClientHelloPayload>(again.body).extensions->pre_shared_key->binders[0].assign(32, 0xee);
  (void)fill_psk_binder(suite, psk, earlier, again);
  EXPECT_EQ(first_binder(again), first_binder(message));
  auto other = hello_offering_psk(32);
  (void)fill_psk_binder(suite, psk, {}, other);
  EXPECT_NE(first_binder(other), first_binder(message));
}

}  // namespace
}  // namespace zelmio::tls::tls13
