// The parts of the encrypted ClientHello that need no server: choosing a
// configuration from a published list (and refusing broken ones), the inner
// hello derived from an outer one (what is left out, compressed, padded),
// and the outer hello's pre-shared-key offer that keeps only its shape.

#include <gtest/gtest.h>

#include "tls/client/ech.h"
#include "tls/crypto/default/provider.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls {
namespace {

using ET = ExtensionType;

// Used both to generate keys and as the default suite of test configurations, so the two agree
// unless a test overrides one.
const crypto::HpkeSuite kSuite{HpkeKem::DHKEM_X25519_HKDF_SHA256, {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}};

// The provider is static because callers keep the reference, and EchClientState stores its address
// beyond the call.
const RandomSource& random_source() {
  static const auto provider = crypto::default_crypto_provider();
  return *provider.secure_random;
}

// Builds a configuration that is usable by default; a test changes the one argument it is about.
msgs::EchConfig make_config(std::uint8_t max_name_length = 0, std::vector<msgs::HpkeSymmetricCipherSuite> suites = {kSuite.sym},
                            HpkeKem kem = HpkeKem::DHKEM_X25519_HKDF_SHA256,
                            std::vector<msgs::EchConfigExtension> extensions = {}) {
  // The key is an X25519 key whatever `kem` says. That is enough for choosing from a list, which
  // looks at the identifiers and does not use the key.
  auto pair = crypto::Hpke::find(kSuite)->generate_key_pair(random_source());
  return msgs::EchConfig{EchVersion::V18,
                         msgs::EchConfigContents{msgs::HpkeKeyConfig{9, kem, pair->public_key, std::move(suites)},
                                                 max_name_length, *DnsName::parse("public.test"),
                                                 std::move(extensions)}};
}

base::Bytes list_of(const std::vector<msgs::EchConfig>& configs) {
  base::Bytes out;
  msgs::ech_config_list_encode(configs, out);
  return out;
}

TEST(EchConfigList, ChoosesTheFirstUsableConfigurationAndSuite) {
  msgs::EchConfig unknown{static_cast<EchVersion>(0xfe0e), base::Bytes{1, 2, 3}};
  // The KEM is the one thing wrong here, so the test relies on Hpke::find not supporting P-256.
  auto p256 = make_config(0, {kSuite.sym}, HpkeKem::DHKEM_P256_HKDF_SHA256);
  // The suites are tried in order: export-only cannot seal, KDF 7 is unknown, and the third is the
  // first that works.
  auto good = make_config(0, {{HpkeKdf::HKDF_SHA256, HpkeAead::EXPORT_ONLY},
                              {static_cast<HpkeKdf>(7), HpkeAead::AES_128_GCM},
                              {HpkeKdf::HKDF_SHA384, HpkeAead::CHACHA20_POLY_1305}});
  auto chosen = ech_config_from_list(list_of({unknown, p256, good}));
  ASSERT_TRUE(chosen) << chosen.error().debug_text();
  EXPECT_EQ(chosen->config, good);
  // Equality with the third suite shows that one bad suite does not rule out the whole
  // configuration.
  EXPECT_EQ(chosen->suite.sym, (msgs::HpkeSymmetricCipherSuite{HpkeKdf::HKDF_SHA384, HpkeAead::CHACHA20_POLY_1305}));
}

TEST(EchConfigList, RefusalsCarryTheirKind) {
  auto good = list_of({make_config()});
  base::Bytes trailing = good;
  trailing.push_back(0);
  // The length at the front still counts the byte cut off here, so the reader runs out of input.
  base::Bytes truncated(good.begin(), good.end() - 1);
  base::Bytes bad_name = good;
  // The public name's first letter becomes a character no DNS name has.
  auto at = std::search(bad_name.begin(), bad_name.end(), std::begin("public"), std::end("public") - 1);
  *at = ' ';
  // 0xfa01 has the high bit set, which makes the extension mandatory. Version, KEM and suite are
  // all usable, so the extension alone causes the refusal.
  auto mandatory = make_config(0, {kSuite.sym}, kSuite.kem, {{static_cast<ET>(0xfa01), {}}});
  struct Case {
    const char* name;
    base::Bytes list;
    EchFailure why;
  };
  // The first five inputs fail as lists, while the last three decode well and merely offer nothing
  // usable. The two error kinds keep those situations apart.
  const Case cases[] = {
      {"empty input", {}, EchFailure::InvalidConfigList},
      {"empty list", {0, 0}, EchFailure::InvalidConfigList},
      {"truncated", truncated, EchFailure::InvalidConfigList},
      {"trailing byte", trailing, EchFailure::InvalidConfigList},
      {"bad public name", bad_name, EchFailure::InvalidConfigList},
      {"only an unknown version", list_of({{static_cast<EchVersion>(0xfe0e), base::Bytes{1}}}),
       EchFailure::NoCompatibleConfig},
      {"only export-only", list_of({make_config(0, {{HpkeKdf::HKDF_SHA256, HpkeAead::EXPORT_ONLY}})}),
       EchFailure::NoCompatibleConfig},
      {"unknown mandatory extension", list_of({mandatory}), EchFailure::NoCompatibleConfig},
  };
  for (const auto& c : cases) {
    auto chosen = ech_config_from_list(c.list);
    ASSERT_FALSE(chosen) << c.name;
    EXPECT_EQ(chosen.error(), TlsError::invalid_encrypted_client_hello(c.why)) << c.name;
  }
}

// An outer hello as the ClientHello code builds one.
msgs::ClientHelloPayload outer_hello() {
  msgs::ClientHelloPayload hello;
  hello.random.bytes.fill(0x11);
  // A session id that is not empty lets the tests tell the sealed form, which omits it, from the
  // transcript, which keeps it.
  std::array<std::uint8_t, 32> sid{};
  sid.fill(0x22);
  hello.session_id = msgs::SessionId(sid);
  // The last entry is a signalling value that the inner hello is expected to drop.
  hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256, CipherSuite::TLS13_AES_256_GCM_SHA384,
                         CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV};
  hello.compression_methods = {Compression::Null};
  auto& ext = *hello.extensions;
  ext.server_name = msgs::trim_sni_trailing_dot(*DnsName::parse("public.test"));
  ext.supported_groups = std::vector<NamedGroup>{NamedGroup::X25519};
  ext.signature_algorithms = std::vector<SignatureScheme>{SignatureScheme::ECDSA_NISTP256_SHA256};
  ext.status_request = msgs::OcspStatusRequest{};
  ext.supported_versions = msgs::SupportedVersionsOffer{true, false};
  // This extension, the point formats and the session ticket are set so that the tests can see
  // them left out of the inner hello.
  ext.extended_master_secret = true;
  ext.ec_point_formats = true;
  ext.session_ticket = msgs::SessionTicketOffer{};
  ext.psk_key_exchange_modes = msgs::PskKeyExchangeModesOffer{true, false};
  ext.key_share = std::vector<msgs::KeyShareEntry>{{NamedGroup::X25519, base::Bytes(32, 7)}};
  // This type is not among the compressed ones, so it shows an extension being copied in full.
  ext.compress_certificate = std::vector<CertificateCompressionAlgorithm>{CertificateCompressionAlgorithm::Zlib};
  // A fixed seed gives a repeatable extension order and lets two separately built hellos compare
  // equal.
  ext.order_seed = 0x1234;
  return hello;
}

// The inner hello as sent (the prefix before the padding), decoded, and the
// padding length.
struct Inner {
  msgs::ClientHelloPayload hello;
  std::size_t padding = 0;
};
// Walks the length fields to find where the hello ends, as the padding has no marker of its own.
// Version and random take 34 bytes; an empty session id leads to 35, two cipher suites (2 + 4) to
// 41, one compression method (1 + 1) to 43, and the two-byte extension length gives the rest.
Inner decode_inner(const base::Bytes& encoded) {
  // Cut before the padding: the hello ends where its extension block does.
  std::size_t at = 34;
  at += 1 + encoded[at];
  at += 2 + (encoded[at] << 8 | encoded[at + 1]);
  at += 1 + encoded[at];
  at += 2 + (encoded[at] << 8 | encoded[at + 1]);
  msgs::ByteReader r(base::ByteView(encoded).first(at));
  auto hello = msgs::client_hello_payload_decode(r);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. On
  // failure a default hello goes back, and the caller's checks fail in turn.
  EXPECT_TRUE(hello);
  return {hello ? *hello : msgs::ClientHelloPayload{}, encoded.size() - at};
}

TEST(EchInnerHello, DerivedFromTheOuterHello) {
  // The trailing dot is there on purpose: it is legal in a DNS name but must not appear in
  // server_name.
  auto state = ech_state_new({make_config(), kSuite}, ServerName{*DnsName::parse("secret.test.")}, false,
                             random_source(), true);
  ASSERT_TRUE(state);
  auto outer = outer_hello();
  auto encoded = ech_encode_inner_hello(*state, outer, nullptr);
  EXPECT_EQ(encoded.size() % 32, 0u);
  auto inner = decode_inner(encoded);
  const auto& ext = *inner.hello.extensions;
  EXPECT_EQ(inner.hello.random, state->inner_random);
  EXPECT_TRUE(inner.hello.session_id.empty()) << "the server takes the outer one";
  EXPECT_EQ(inner.hello.cipher_suites, (std::vector<CipherSuite>{CipherSuite::TLS13_AES_128_GCM_SHA256,
                                                                 CipherSuite::TLS13_AES_256_GCM_SHA384}));
  ASSERT_TRUE(ext.server_name);
  EXPECT_EQ(ext.server_name->host_name, "secret.test") << "the true name, its trailing dot removed";
  EXPECT_FALSE(ext.extended_master_secret);
  EXPECT_FALSE(ext.session_ticket);
  EXPECT_FALSE(ext.ec_point_formats);
  EXPECT_EQ(ext.compress_certificate, outer.extensions->compress_certificate) << "copied, not compressed";
  EXPECT_FALSE(ext.key_share) << "compressed";
  ASSERT_TRUE(ext.ech_outer_extensions);
  std::vector<ET> expected;
  // The expectation is worked out from the outer hello's own order, so it holds whatever order the
  // seed produces. ALPN, cookie and signature_algorithms_cert are not set in this hello and need
  // no mention.
  for (ET t : msgs::client_extensions_order(*outer.extensions)) {
    if (t == ET::StatusRequest || t == ET::EllipticCurves || t == ET::SignatureAlgorithms ||
        t == ET::SupportedVersions || t == ET::PSKKeyExchangeModes || t == ET::KeyShare) {
      expected.push_back(t);
    }
  }
  EXPECT_EQ(*ext.ech_outer_extensions, expected) << "in the outer hello's order";
  EXPECT_TRUE(std::holds_alternative<msgs::EchInnerMarker>(*ext.encrypted_client_hello));
  // The transcript holds the full inner hello, uncompressed, with the outer session id.
  msgs::ByteReader r(base::ByteView(state->inner_transcript).subspan(4));
  // Decoding starts past the four-byte handshake header, which the transcript includes and the
  // sealed form lacks.
  auto full = msgs::client_hello_payload_decode(r);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->session_id, outer.session_id);
  EXPECT_EQ(full->extensions->key_share, outer.extensions->key_share);
  // The inner hello is built from the outer one without changing it; ech_build_outer_hello still
  // needs it intact afterwards.
  EXPECT_EQ(outer, outer_hello()) << "the outer hello is left as it was";
}

TEST(EchInnerHello, Padding) {
  struct Case {
    const char* name;
    std::uint8_t max_name_length;
    ServerName inner;
    bool sni;
    std::size_t name_padding;
  };
  // With 11 characters and a maximum of 4 nothing is added. The IP address gets 32 + 9 = 41 bytes,
  // as there is no name to subtract. With SNI off the name is not sent, yet its length still
  // counts: 255 - 11 = 244.
  const Case cases[] = {
      {"20-character name, no maximum", 0, ServerName{*DnsName::parse("abcdefghij.klmno.pq")}, true, 255 - 19},
      {"longer than the maximum", 4, ServerName{*DnsName::parse("secret.test")}, true, 0},
      {"IP address", 32, ServerName{*parse_ip_address("192.0.2.1")}, true, 32 + 9},
      {"SNI disabled", 0, ServerName{*DnsName::parse("secret.test")}, false, 255 - 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = ech_state_new({make_config(c.max_name_length), kSuite}, c.inner, false, random_source(), c.sni);
    ASSERT_TRUE(state);
    auto encoded = ech_encode_inner_hello(*state, outer_hello(), nullptr);
    auto inner = decode_inner(encoded);
    // A server name appears only if SNI is on and the name is a DNS name, so the last two cases
    // have none.
    EXPECT_EQ(inner.hello.extensions->server_name.has_value(), c.sni && c.inner.is_dns());
    std::size_t unpadded = encoded.size() - inner.padding;
    // Separates the rounding from the name padding so that each is checked. An unpadded size of
    // 100 with 244 bytes of name padding gives 31 - (343 % 32) = 8, and 352 is a multiple of 32.
    std::size_t rounding = 31 - ((unpadded + c.name_padding - 1) % 32);
    EXPECT_EQ(inner.padding, c.name_padding + rounding);
    EXPECT_EQ(encoded.size() % 32, 0u);
  }
}

TEST(EchOuterHello, PreSharedKeyKeepsItsShapeOnly) {
  auto state = ech_state_new({make_config(), kSuite}, ServerName{*DnsName::parse("secret.test")}, false,
                             random_source(), true);
  ASSERT_TRUE(state);
  auto outer = outer_hello();
  msgs::OfferedPsks psks;
  // Two identities of different lengths show that each one keeps its own size rather than a common
  // one.
  psks.identities = {{base::Bytes(40, 0xaa), 1000}, {base::Bytes(12, 0xbb), 2000}};
  psks.binders = {base::Bytes(32, 0xcc), base::Bytes(32, 0xdd)};
  outer.extensions->pre_shared_key = psks;
  // No ticket is passed, so the inner binders are not recomputed and can be compared with the
  // originals below.
  ASSERT_TRUE(ech_build_outer_hello(outer, *state, nullptr));
  const auto& greased = *outer.extensions->pre_shared_key;
  ASSERT_EQ(greased.identities.size(), 2u);
  EXPECT_EQ(greased.identities[0].identity.size(), 40u);
  EXPECT_EQ(greased.identities[1].identity.size(), 12u);
  // Even the shorter identity has 12 random bytes, so an accidental match is out of the question
  // in practice.
  EXPECT_NE(greased.identities[0].identity, psks.identities[0].identity);
  EXPECT_NE(greased.identities[1].identity, psks.identities[1].identity);
  ASSERT_EQ(greased.binders.size(), 2u);
  EXPECT_EQ(greased.binders[0].size(), 32u);
  EXPECT_NE(greased.binders[0], psks.binders[0]);
  EXPECT_NE(greased.binders[1], psks.binders[1]);
  // The inner hello kept the real offer.
  msgs::ByteReader r(base::ByteView(state->inner_transcript).subspan(4));
  auto inner = msgs::client_hello_payload_decode(r);
  ASSERT_TRUE(inner);
  // Shows that the inner hello was taken before the outer offer was overwritten; in the opposite
  // order random bytes would appear here.
  EXPECT_EQ(inner->extensions->pre_shared_key, psks);
  const auto* offer = std::get_if<msgs::EchOuterHello>(&*outer.extensions->encrypted_client_hello);
  ASSERT_TRUE(offer);
  // This is the first sealed hello, so it must carry the encapsulated key; a second would leave
  // the field empty.
  EXPECT_EQ(offer->enc, state->enc);
}

// Fails on each request, so it reaches the first draw of whatever code it is given to.
class FailingRandom final : public RandomSource {
 public:
  bool fill_random(std::span<std::uint8_t>) const override { return false; }
  bool fips() const override { return false; }
};

TEST(EchState, RefusalsOfTheSetUp) {
  ServerName name{*DnsName::parse("secret.test")};
  FailingRandom failing;
  // The source goes to the HPKE set-up before the inner random is drawn, so a failure in either
  // place has to come back as this kind.
  EXPECT_EQ(ech_state_new({make_config(), kSuite}, name, false, failing, true).error(),
            TlsError(TlsError::Kind::FailedToGetRandomBytes));
  // The contents are raw bytes, as for a version that cannot be decoded, so there is no key or
  // public name to work with.
  msgs::EchConfig other_version{static_cast<EchVersion>(0xfe0e), base::Bytes{1}};
  EXPECT_EQ(ech_state_new({other_version, kSuite}, name, false, random_source(), true).error().kind(),
            TlsError::Kind::General);
  // A public key of the wrong size is the HPKE set-up's refusal.
  auto config = make_config();
  // An X25519 public key has 32 bytes, so 31 cannot be used.
  std::get<msgs::EchConfigContents>(config.contents).key_config.public_key = base::Bytes(31, 1);
  EXPECT_EQ(ech_state_new({config, kSuite}, name, false, random_source(), true).error().kind(),
            TlsError::Kind::General);
  // GREASE: a random source that fails, and an export-only suite.
  auto grease = ech_grease_setting(kSuite, random_source());
  ASSERT_TRUE(grease);
  // The setting itself was made with a working source, so the failure comes from building the
  // extension, starting with its random configuration id.
  EXPECT_EQ(ech_grease_extension(*grease, outer_hello(), name, true, failing).error(),
            TlsError(TlsError::Kind::FailedToGetRandomBytes));
  EXPECT_FALSE(ech_grease_setting({kSuite.kem, {HpkeKdf::HKDF_SHA256, HpkeAead::EXPORT_ONLY}}, random_source()));
  EXPECT_EQ(grease_psk_binders({base::Bytes(32, 1)}, failing).error(),
            TlsError(TlsError::Kind::FailedToGetRandomBytes));
}

}  // namespace
}  // namespace zelmio::tls
