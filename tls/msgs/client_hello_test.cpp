/*
 * Pins the wire form of a ClientHello in both directions by comparing bytes written out in hex.
 * The order tests look at the list from client_extensions_order, the body tests encode a record
 * and read it back, and the last two tests feed hand-written hellos to the decoder, one set to be
 * refused with an exact error and one to be accepted. Three builders supply shared setup:
 * full_record, small_hello and hello_with. Some expectations depend on fields these builders leave
 * unset, so adding a field to one can change what another test proves.
 */
#include "tls/msgs/client_hello.h"

#include <gtest/gtest.h>

#include "tls/msgs/handshake.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::msgs {
namespace {

using testing::error_of;
using testing::hex;
using testing::hex_of;
using ET = ExtensionType;

// Starts from a fresh buffer, so the result is the block alone. An empty string means that nothing
// was written, not even the two length bytes.
std::string encode(const ClientExtensions& ext) {
  Bytes out;
  client_extensions_encode(ext, out);
  return hex_of(out);
}

// With seed 0 the hash input code | seed << 16 is the code itself, so these are the sort keys of
// codes 0 and 0x17. 0x6b4ed927 is below 0xbe05d31b, which is why code 0 comes first in the
// server_name test below.
TEST(ClientHelloOrder, JenkinsHashValues) {
  EXPECT_EQ(extension_order_hash(0), 0x6b4ed927u);
  EXPECT_EQ(extension_order_hash(0x17), 0xbe05d31bu);
}

// An empty order leaves out the block length too. Contiguous types enter the order even when their
// fields are absent, so the second encoding has a block, but one of length 0 with no extension in
// it.
TEST(ClientHelloOrder, EmptyRecordsAndAbsentContiguousTypes) {
  ClientExtensions ext;
  EXPECT_EQ(encode(ext), "");
  ext.contiguous_types = {ET::KeyShare, ET::Cookie};
  EXPECT_EQ(encode(ext), "0000");
}

// The fields are set in the opposite order to show that assignment order plays no part; the hash
// alone decides.
TEST(ClientHelloOrder, SeedZeroPutsServerNameBeforeExtendedMasterSecret) {
  ClientExtensions ext;
  ext.extended_master_secret = true;
  ext.server_name = ServerNameValue{ServerNameValue::Kind::HostName, "a"};
  EXPECT_EQ(client_extensions_order(ext), (std::vector<ET>{ET::ServerName, ET::ExtendedMasterSecret}));
  // The server_name body is 6 bytes: list length 4, then type 00, name length 1 and the byte 61.
  // With its 4-byte header that makes 10, and the empty 0x17 extension adds 4, so the block length
  // is 14, or 000e.
  EXPECT_EQ(encode(ext), hex_of(hex("000e" "0000 0006 0004 00 0001 61" "0017 0000")));
}

// Fills twelve fields that are open to the shuffle and the three that make up the fixed tail.
// Early data and the cookie stay absent on purpose of the copy test, which needs a source without
// them.
ClientExtensions full_record(std::uint16_t seed) {
  ClientExtensions ext;
  ext.order_seed = seed;
  ext.server_name = ServerNameValue{ServerNameValue::Kind::HostName, "example.com"};
  ext.status_request = OcspStatusRequest{};
  ext.supported_groups = std::vector<NamedGroup>{NamedGroup::X25519, NamedGroup::secp256r1};
  ext.ec_point_formats = true;
  ext.signature_algorithms = std::vector<SignatureScheme>{SignatureScheme::ED25519};
  ext.alpn_protocols = std::vector<ProtocolName>{hex("6832")};
  ext.extended_master_secret = true;
  ext.session_ticket = SessionTicketOffer{};
  ext.supported_versions = SupportedVersionsOffer{true, true};
  ext.psk_key_exchange_modes = PskKeyExchangeModesOffer{true, false};
  ext.key_share = std::vector<KeyShareEntry>{{NamedGroup::X25519, Bytes(32, 9)}};
  ext.renegotiation_info = Bytes{};
  ext.encrypted_client_hello = EchInnerMarker{};
  ext.ech_outer_extensions = std::vector<ET>{ET::KeyShare};
  ext.pre_shared_key = OfferedPsks{{{hex("aa"), 1}}, {Bytes(32, 1)}};
  return ext;
}

// The seed forms the upper 16 bits of the hash input, so it moves the shuffled types but has no
// say over the last three. PSK must close the list because the decoder refuses a hello in which
// another extension follows it.
TEST(ClientHelloOrder, SeedShufflesTheMiddleButNeverTheTail) {
  for (std::uint16_t seed : {0, 1, 2, 0x1234, 0xffff}) {
    SCOPED_TRACE(seed);
    auto order = client_extensions_order(full_record(seed));
    // Stops the test before the unsigned subtractions below could wrap on a shorter list.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[order.size() - 3], ET::EncryptedClientHelloOuterExtensions);
    EXPECT_EQ(order[order.size() - 2], ET::EncryptedClientHello);
    EXPECT_EQ(order.back(), ET::PreSharedKey);
    // Same contents, same seed: same bytes.
    EXPECT_EQ(encode(full_record(seed)), encode(full_record(seed)));
  }
  // Different seeds need not give different orders in general; this holds for the pair 1 and 2
  // with these fields, so a change to full_record may call for another pair.
  EXPECT_NE(client_extensions_order(full_record(1)), client_extensions_order(full_record(2)));
}

// Key share and supported versions are also present fields, so this checks that listing them as
// contiguous takes them out of the shuffled part and keeps the given order.
TEST(ClientHelloOrder, ContiguousTypesStandTogetherBeforeTheTail) {
  auto ext = full_record(7);
  ext.contiguous_types = {ET::KeyShare, ET::SupportedVersions};
  auto order = client_extensions_order(ext);
  auto at = std::find(order.begin(), order.end(), ET::KeyShare);
  ASSERT_NE(at, order.end());
  // Five entries remain from the first KeyShare on: the two contiguous types, the outer extensions
  // list, ECH and PSK. A second KeyShare left in the shuffled part would be found first and make
  // the distance larger. The check also keeps the iterator steps below inside the list.
  ASSERT_EQ(order.end() - at, 5);
  EXPECT_EQ(*(at + 1), ET::SupportedVersions);
  EXPECT_EQ(*(at + 2), ET::EncryptedClientHelloOuterExtensions);
}

// The body each field is written as, and that reading it back gives the field.
TEST(ClientHelloExtensions, BodiesOfEveryField) {
  // Each case sets one field of an empty record. The body is the extension's content without the
  // type code and length, which the loop adds; spaces only group the bytes.
  struct Case {
    ET type;
    std::function<void(ClientExtensions&)> set;
    const char* body;
  };
  const Case cases[] = {
      {ET::ServerName, [](auto& e) { e.server_name = ServerNameValue{ServerNameValue::Kind::HostName, "ab"}; },
       "0005 00 0002 6162"},
      {ET::StatusRequest, [](auto& e) { e.status_request = OcspStatusRequest{}; }, "01 0000 0000"},
      {ET::StatusRequest, [](auto& e) { e.status_request = OcspStatusRequest{{hex("aa")}, hex("bb")}; },
       "01 0003 0001aa 0001bb"},
      {ET::StatusRequest, [](auto& e) { e.status_request = UnknownStatusRequest{2, hex("0102")}; }, "02 0102"},
      {ET::EllipticCurves, [](auto& e) { e.supported_groups = std::vector<NamedGroup>{NamedGroup::X25519MLKEM768}; },
       "0002 11ec"},
      {ET::ECPointFormats, [](auto& e) { e.ec_point_formats = true; }, "01 00"},
      {ET::SignatureAlgorithms,
       [](auto& e) {
         // 0x0999 stands for a scheme without a named constant here: it must survive writing and
         // reading unchanged, not be dropped. Two 2-byte codes give the list length 0004.
         e.signature_algorithms = std::vector<SignatureScheme>{SignatureScheme::RSA_PSS_SHA256, SignatureScheme{0x0999}};
       },
       "0004 0804 0999"},
      {ET::ALProtocolNegotiation, [](auto& e) { e.alpn_protocols = std::vector<Bytes>{hex("6832"), hex("61")}; },
       "0005 02 6832 01 61"},
      {ET::ClientCertificateType,
       [](auto& e) { e.client_certificate_types = std::vector<CertificateType>{CertificateType::RawPublicKey}; },
       "01 02"},
      {ET::ServerCertificateType,
       [](auto& e) { e.server_certificate_types = std::vector<CertificateType>{CertificateType{5}}; }, "01 05"},
      {ET::ExtendedMasterSecret, [](auto& e) { e.extended_master_secret = true; }, ""},
      {ET::CompressCertificate,
       [](auto& e) {
         // Preference order is kept, so 0003 is written ahead of 0001 although its code is larger.
         // The list length is a single byte that counts bytes, not entries: 04 for two codes.
         e.compress_certificate = std::vector<CertificateCompressionAlgorithm>{CertificateCompressionAlgorithm::Zstd,
                                                                              CertificateCompressionAlgorithm::Zlib};
       },
       "04 0003 0001"},
      {ET::SessionTicket, [](auto& e) { e.session_ticket = SessionTicketOffer{}; }, ""},
      {ET::SessionTicket,
       [](auto& e) { e.session_ticket = SessionTicketOffer{SessionTicketOffer::Kind::Offer, hex("cafe")}; }, "cafe"},
      {ET::PreSharedKey,
       [](auto& e) { e.pre_shared_key = OfferedPsks{{{hex("01"), 0x10203040}}, {hex("abcd")}}; },
       "0007 0001 01 10203040 0003 02 abcd"},
      {ET::EarlyData, [](auto& e) { e.early_data = true; }, ""},
      {ET::SupportedVersions, [](auto& e) { e.supported_versions = SupportedVersionsOffer{true, true}; },
       "04 0304 0303"},
      {ET::SupportedVersions, [](auto& e) { e.supported_versions = SupportedVersionsOffer{false, true}; },
       "02 0303"},
      {ET::Cookie, [](auto& e) { e.cookie = hex("c0"); }, "0001 c0"},
      {ET::PSKKeyExchangeModes, [](auto& e) { e.psk_key_exchange_modes = PskKeyExchangeModesOffer{true, true}; },
       "02 01 00"},
      {ET::CertificateAuthorities,
       [](auto& e) { e.certificate_authorities = std::vector<Bytes>{hex("3000")}; }, "0004 0002 3000"},
      {ET::KeyShare, [](auto& e) { e.key_share = std::vector<KeyShareEntry>{{NamedGroup::secp256r1, hex("04")}}; },
       "0005 0017 0001 04"},
      {ET::KeyShare, [](auto& e) { e.key_share = std::vector<KeyShareEntry>{}; }, "0000"},
      {ET::TransportParameters, [](auto& e) { e.quic_transport_parameters = hex("0102"); }, "0102"},
      {ET::RenegotiationInfo, [](auto& e) { e.renegotiation_info = Bytes{}; }, "00"},
      {ET::TransportParametersDraft, [](auto& e) { e.quic_transport_parameters_draft = hex("03"); }, "03"},
      {ET::EncryptedClientHello, [](auto& e) { e.encrypted_client_hello = EchInnerMarker{}; }, "01"},
      {ET::EncryptedClientHello,
       [](auto& e) {
         // The leading 00 marks the outer form, where the inner marker above is a lone 01. Then
         // come the KDF and AEAD codes, the config id 07, and enc and payload, each behind its own
         // 2-byte length.
         e.encrypted_client_hello =
             EchOuterHello{{HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}, 7, hex("aabb"), hex("cc")};
       },
       "00 0001 0001 07 0002 aabb 0001 cc"},
      {ET::EncryptedClientHelloOuterExtensions,
       [](auto& e) { e.ech_outer_extensions = std::vector<ET>{ET::KeyShare, ET::SupportedVersions}; }, "04 0033 002b"},
  };
  for (const auto& c : cases) {
    // Several cases share a type, so the body is needed to tell which one failed.
    SCOPED_TRACE(debug_name(c.type) + " " + c.body);
    ClientExtensions ext;
    c.set(ext);
    auto body = hex(c.body);
    Bytes want;
    // The block length covers the 2-byte type and 2-byte length ahead of the body. For an empty
    // body such as extended_master_secret it is 4, giving 0004 0017 0000.
    u16_encode(static_cast<std::uint16_t>(body.size() + 4), want);
    extension_type_encode(c.type, want);
    payload_u16_encode(body, want);
    Bytes got;
    client_extensions_encode(ext, got);
    EXPECT_EQ(hex_of(got), hex_of(want));
    // Guards against a setter or a presence check that touches a second field.
    EXPECT_EQ(client_extensions_present_types(ext), std::vector<ET>{c.type});

    ByteReader r(got);
    auto decoded = client_extensions_decode(r);
    ASSERT_TRUE(decoded) << decoded.error().debug_text();
    // The comparison covers order_seed and contiguous_types as well, so it also requires the
    // decoder to leave both at their defaults.
    EXPECT_EQ(*decoded, ext);
  }
}

// A present field whose flags are all false differs from an absent one: it is still written, as a
// list of length 0. The block is 5 bytes, a 4-byte header and the single length byte 00.
TEST(ClientHelloExtensions, ClearedFlagsWriteEmptyLists) {
  ClientExtensions ext;
  ext.ec_point_formats = false;
  EXPECT_EQ(encode(ext), hex_of(hex("0005 000b 0001 00")));
  ext = ClientExtensions{};
  ext.psk_key_exchange_modes = PskKeyExchangeModesOffer{};
  EXPECT_EQ(encode(ext), hex_of(hex("0005 002d 0001 00")));
}

// Copying transfers presence as well as value, and clearing works for plain flags and for optional
// fields alike. Types that have no field must pass through both functions without effect.
TEST(ClientHelloExtensions, ClearAndCopyOneField) {
  auto src = full_record(3);
  ClientExtensions dst;
  client_extensions_copy_one(dst, src, ET::KeyShare);
  client_extensions_copy_one(dst, src, ET::EarlyData);  // absent in the source
  client_extensions_copy_one(dst, src, ET::SCT);        // no field: nothing happens
  EXPECT_EQ(dst.key_share, src.key_share);
  EXPECT_FALSE(dst.early_data);
  EXPECT_EQ(client_extensions_present_types(dst), std::vector<ET>{ET::KeyShare});

  // The destination needs a cookie first, otherwise the copy of an absent field could not be told
  // from doing nothing.
  dst.cookie = hex("01");
  client_extensions_copy_one(dst, src, ET::Cookie);  // the source's absence is copied too
  EXPECT_FALSE(dst.cookie);

  client_extensions_clear(src, ET::ServerName);
  client_extensions_clear(src, ET::ExtendedMasterSecret);
  client_extensions_clear(src, ET::Padding);
  EXPECT_FALSE(src.server_name);
  EXPECT_FALSE(src.extended_master_secret);
}

// An empty protocol list must become an absent field, since a present one would put an ALPN
// extension with no names into the hello.
TEST(ClientHelloExtensions, ConnectionInputs) {
  EXPECT_FALSE(alpn_extension_input({}).alpn_protocols);
  auto input = alpn_extension_input({hex("6832")});
  ASSERT_TRUE(input.alpn_protocols);
  EXPECT_EQ(input.alpn_protocols->size(), 1u);
  EXPECT_FALSE(input.quic_transport_parameters);

  // Only the final dot goes; the second name shows that a name without one is unchanged and keeps
  // its letter case.
  EXPECT_EQ(trim_sni_trailing_dot(*DnsName::parse("example.com.")).host_name, "example.com");
  EXPECT_EQ(trim_sni_trailing_dot(*DnsName::parse("Example.com")).host_name, "Example.com");
}

// Session id and extensions stay empty, and the version is the default Tls12, so the tests add
// just what they examine.
ClientHelloPayload small_hello() {
  ClientHelloPayload hello;
  hello.random.bytes.fill(0x11);
  hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256};
  hello.compression_methods = {Compression::Null};
  return hello;
}

// The 41 bytes are version 0303, 32 random bytes of 0x11, session id length 00, the suite list
// 0002 1301 and the compression list 01 00. With no extensions the body ends there, without a 0000
// block length.
TEST(ClientHelloBody, MinimalBodyBytes) {
  Bytes out;
  client_hello_payload_encode(small_hello(), out);
  EXPECT_EQ(hex_of(out), "0303" + std::string(64, '1') + "00" "00021301" "0100");
}

// The length byte is at 38 because 1 type byte, 3 length bytes, 2 version bytes and 32 random
// bytes precede it. Code that overwrites the id in place depends on these offsets.
TEST(ClientHelloBody, SessionIdStandsAtBytes39To70OfTheMessage) {
  auto hello = small_hello();
  hello.session_id = SessionId(Bytes(32, 0));
  hello.extensions->supported_versions = SupportedVersionsOffer{true, false};
  Bytes message;
  handshake_message_encode(HandshakeMessagePayload{hello}, message);
  // Index 70 is the last byte of the id, so more than 71 bytes means that the message goes on
  // after it.
  ASSERT_GT(message.size(), 71u);
  EXPECT_EQ(message[kSessionIdLengthOffset], 0x20);
  // A generator's id lands exactly there, and only there changes.
  Bytes again;
  // 0xee differs from 0 in every byte, so each id position must differ and any other difference is
  // an error.
  hello.session_id = SessionId(Bytes(32, 0xee));
  handshake_message_encode(HandshakeMessagePayload{hello}, again);
  // Equal sizes keep again[i] within bounds in the loop.
  ASSERT_EQ(again.size(), message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    bool in_id = i >= kSessionIdOffset && i < kSessionIdOffset + 32;
    EXPECT_EQ(message[i] != again[i], in_id) << i;
  }
}

// For this hello the confirmation purpose gives the same bytes as the standard one. The inner
// purpose empties the session id and replaces the compressed extensions by a list of their types.
TEST(ClientHelloBody, EchEncodings) {
  auto hello = small_hello();
  hello.session_id = SessionId(Bytes(32, 5));
  hello.extensions = full_record(9);
  Bytes standard, confirmation;
  client_hello_payload_encode(hello, standard, HelloEncoding::standard());
  client_hello_payload_encode(hello, confirmation, HelloEncoding::ech_confirmation());
  EXPECT_EQ(standard, confirmation);

  // A copy by value, so that changes made to the record during encoding would show up in the
  // comparison.
  auto before = *hello.extensions;
  Bytes inner;
  // full_record already holds an outer list with KeyShare alone; the purpose's two types must
  // replace it, as the decoded list below confirms.
  client_hello_payload_encode(hello, inner, HelloEncoding::ech_inner_hello({ET::KeyShare, ET::SupportedVersions}));
  EXPECT_EQ(*hello.extensions, before);  // the record itself is untouched
  ByteReader r(inner);
  auto decoded = client_hello_payload_decode(r);
  ASSERT_TRUE(decoded) << decoded.error().debug_text();
  EXPECT_TRUE(decoded->session_id.empty());
  EXPECT_FALSE(decoded->extensions->key_share);
  EXPECT_FALSE(decoded->extensions->supported_versions);
  EXPECT_EQ(decoded->extensions->ech_outer_extensions, (std::vector<ET>{ET::KeyShare, ET::SupportedVersions}));
  // The outer list as one extension: code fd00, body length 5, list length 4 in bytes, then the
  // codes of key share and supported versions.
  EXPECT_NE(hex_of(inner).find("fd00" "0005" "04" "0033" "002b"), std::string::npos);
}

// A failed read must leave the reader where it was, so all 31 bytes are still there.
TEST(ClientHelloBody, RandomNeedsAll32Bytes) {
  Bytes in(31, 0);
  ByteReader r(in);
  EXPECT_EQ(error_of(random_decode(r)), InvalidMessage::missing_data("Random"));
  EXPECT_EQ(r.left(), 31u);
}

// A ClientHello body around an extension block given in hex.
Bytes hello_with(const std::string& tail) {
  // The fixed part is version, zero random, empty session id, one suite and null compression. The
  // tail has to bring its own 2-byte block length, and an empty tail gives a hello that ends
  // before the block.
  return hex("0303" + std::string(64, '0') + "00 0002 1301 0100" + tail);
}

// The exact error matters, not just the refusal. Rows that name only a kind rely on its conversion
// to InvalidMessage.
TEST(ClientHelloDecode, Refusals) {
  struct Case {
    const char* name;
    Bytes body;
    InvalidMessage want;
  };
  // The first four bodies fail ahead of the extension block, so they are spelled out. In the
  // first, all 33 id bytes (0x21) are present, which ties the refusal to the limit of 32 and not
  // to missing data. Repeated codes are refused even when they have no field, as with 0x1234. In
  // the PSK case the block of 24 bytes (0018) holds a 20-byte PSK extension and then a 4-byte one,
  // which breaks the rule that PSK comes last.
  const Case cases[] = {
      {"session id of 33", hex("0303" + std::string(64, '0') + "21" + std::string(66, '0') + "00021301 0100"),
       InvalidMessage::trailing_data("SessionID")},
      {"session id of 32, 31 bytes", hex("0303" + std::string(64, '0') + "20" + std::string(62, '0')),
       InvalidMessage::missing_data("SessionID")},
      {"no cipher suite", hex("0303" + std::string(64, '0') + "00 0000 0100"),
       InvalidMessage::illegal_empty_list("CipherSuites")},
      {"no compression", hex("0303" + std::string(64, '0') + "00 0002 1301 00"),
       InvalidMessage::illegal_empty_list("Compressions")},
      {"two server names", hello_with("0016 0000 0007 0005 00 0002 6162 0000 0007 0005 00 0002 6162"),
       InvalidMessage::duplicate_extension(0)},
      {"repeated unknown code", hello_with("0008 1234 0000 1234 0000"), InvalidMessage::duplicate_extension(0x1234)},
      {"repeated SCT", hello_with("0008 0012 0000 0012 0000"), InvalidMessage::duplicate_extension(0x12)},
      {"psk before another", hello_with("0018 0029 0010 0007 0001 aa 00000000 0005 04 01020304 0017 0000"),
       InvalidMessageKind::PreSharedKeyIsNotFinalExtension},
      {"ems with a body", hello_with("0005 0017 0001 00"), InvalidMessage::trailing_data("Empty")},
      {"early data with a body", hello_with("0005 002a 0001 00"), InvalidMessage::trailing_data("Empty")},
      {"status request with a spare byte", hello_with("000a 0005 0006 01 0000 0000 00"),
       InvalidMessage::trailing_data("ClientExtensions")},
      {"status request without type", hello_with("0004 0005 0000"),
       InvalidMessage::missing_data("CertificateStatusType")},
      {"two host names", hello_with("0012 0000 000e 000c 00 0003 616263 00 0003 646566"),
       InvalidMessageKind::InvalidServerName},
      {"empty server name list", hello_with("0006 0000 0002 0000"),
       InvalidMessage::illegal_empty_list("ServerNames")},
      {"empty host name", hello_with("0009 0000 0005 0003 00 0000"), InvalidMessageKind::IllegalEmptyValue},
      {"ech type 2", hello_with("0005 fe0d 0001 02"), InvalidMessageKind::InvalidContentType},
      {"ech without type", hello_with("0004 fe0d 0000"), InvalidMessage::missing_data("EchClientHelloType")},
      {"ech outer without kdf", hello_with("0006 fe0d 0002 00 00"), InvalidMessage::missing_data("HpkeKdf")},
      {"ech outer empty payload", hello_with("000e fe0d 000a 00 0001 0001 01 0000 0000"),
       InvalidMessageKind::IllegalEmptyValue},
      {"empty cookie", hello_with("0006 002c 0002 0000"), InvalidMessageKind::IllegalEmptyValue},
      {"empty signature schemes", hello_with("0006 000d 0002 0000"), InvalidMessageKind::NoSignatureSchemes},
      {"versions with odd length", hello_with("0008 002b 0004 02 0304 ff"),
       InvalidMessage::trailing_data("ClientExtensions")},
      {"extension body past the block", hello_with("0004 0017 0001"), InvalidMessageKind::MessageTooShort},
      {"block longer than the hello", hello_with("0010 0017 0000"), InvalidMessageKind::MessageTooShort},
      {"byte after the block", hello_with("0004 0017 0000 00"), InvalidMessage::trailing_data("ClientHelloPayload")},
      {"one byte of block length", hello_with("00"), InvalidMessage::missing_data("u16")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(c.body);
    EXPECT_EQ(error_of(client_hello_payload_decode(r)), c.want);
  }
}

// Covers input that the decoder must tolerate: unknown codes and values are skipped, and unusable
// server names become a marker in place of an error.
TEST(ClientHelloDecode, AcceptedForms) {
  using K = ServerNameValue::Kind;
  struct Case {
    const char* name;
    Bytes body;
    std::function<void(const ClientExtensions&)> check;
  };
  // A missing block and an empty one give the same record. In the versions case 7f1c is skipped
  // and 0304 sets tls13, while tls12 stays false. Point formats without the uncompressed code 00
  // give a present false, not an absent field. After a first host name, the bytes 07 ffff ff are
  // accepted though they could not be a complete length-prefixed name.
  const Case cases[] = {
      {"no extension block", hello_with(""), [](const auto& e) { EXPECT_EQ(e, ClientExtensions{}); }},
      {"empty extension block", hello_with("0000"), [](const auto& e) { EXPECT_EQ(e, ClientExtensions{}); }},
      {"two different unknown codes", hello_with("0009 1234 0000 1235 0001 ff"),
       [](const auto& e) { EXPECT_EQ(e, ClientExtensions{}); }},
      {"psk last", hello_with("0018 0017 0000 0029 0010 0007 0001 aa 00000000 0005 04 01020304"),
       [](const auto& e) {
         // Leaves only this lambda on failure, which is enough to protect the access below.
         ASSERT_TRUE(e.pre_shared_key);
         EXPECT_EQ(e.pre_shared_key->identities[0].identity, hex("aa"));
       }},
      {"first name of another type", hello_with("000c 0000 0008 0006 01 0003 616263"),
       [](const auto& e) { EXPECT_EQ(e.server_name->kind, K::Invalid); }},
      {"address literal", hello_with("0010 0000 000c 000a 00 0007 312e322e332e34"),
       [](const auto& e) { EXPECT_EQ(e.server_name->kind, K::IpAddress); }},
      {"ipv6 literal", hello_with("000c 0000 0008 0006 00 0003 3a3a31"),
       [](const auto& e) { EXPECT_EQ(e.server_name->kind, K::IpAddress); }},
      {"host name keeps its case", hello_with("000c 0000 0008 0006 00 0003 416243"),
       [](const auto& e) { EXPECT_EQ(*e.server_name, (ServerNameValue{K::HostName, "AbC"})); }},
      {"not utf-8", hello_with("000b 0000 0007 0005 00 0002 c328"),
       [](const auto& e) { EXPECT_EQ(e.server_name->kind, K::Invalid); }},
      {"host name then another type", hello_with("000e 0000 000a 0008 00 0001 61 07 ffff ff"),
       [](const auto& e) { EXPECT_EQ(e.server_name->host_name, "a"); }},
      {"ocsp with nothing", hello_with("0009 0005 0005 01 0000 0000"),
       [](const auto& e) { EXPECT_EQ(e.status_request, CertificateStatusRequest(OcspStatusRequest{})); }},
      {"point formats without uncompressed", hello_with("0006 000b 0002 01 02"),
       [](const auto& e) { EXPECT_EQ(e.ec_point_formats, false); }},
      {"unknown versions ignored", hello_with("0009 002b 0005 04 7f1c 0304"),
       [](const auto& e) { EXPECT_EQ(e.supported_versions, (SupportedVersionsOffer{true, false})); }},
      {"unknown psk modes ignored", hello_with("0007 002d 0003 02 07 00"),
       [](const auto& e) { EXPECT_EQ(e.psk_key_exchange_modes, (PskKeyExchangeModesOffer{false, true})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(c.body);
    auto hello = client_hello_payload_decode(r);
    // Ends the whole test on a refusal, so the later cases do not run; the trace names the case
    // that stopped it.
    ASSERT_TRUE(hello) << hello.error().debug_text();
    c.check(*hello->extensions);
  }
}

}  // namespace
}  // namespace zelmio::tls::msgs
