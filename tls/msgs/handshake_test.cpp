/*
 * Runs handshake messages, their bodies and record payloads through the decoders and encoders,
 * mostly as tables of hex input with the expected error or kind. Accepted inputs are usually
 * encoded again and must give the same bytes, which catches a reader and writer that disagree.
 * Refused inputs pin the exact error, and with it the order in which checks are made. Since
 * decoded values may borrow from their input, the buffers are kept in named variables wherever the
 * result is used later.
 */
#include "tls/msgs/handshake.h"

#include <gtest/gtest.h>

#include "tls/msgs/message.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::msgs {
namespace {

using testing::error_of;
using testing::hex;
using testing::hex_of;
using HT = HandshakeType;
constexpr auto kTls12 = ProtocolVersion::Tls12;
constexpr auto kTls13 = ProtocolVersion::Tls13;

// Lets a test pass hex text without keeping a buffer itself. Only one result can be in use at a
// time, because the next call on the same thread replaces the bytes behind borrowed bodies.
Decoded<HandshakeMessagePayload> decode(const std::string& message, ProtocolVersion version = kTls12) {
  static thread_local Bytes keep;  // borrowed bodies point into it until the next call
  keep = hex(message);
  return handshake_message_decode(keep, version);
}

// Checks which layer reports a fault: the header reads, the length limit, the body's reader or the
// final check for leftovers.
TEST(HandshakeFraming, Refusals) {
  struct Case {
    const char* name;
    const char* message;
    ProtocolVersion version;
    InvalidMessage want;
  };
  // The Certificate rows show why the version matters. Under TLS 1.2, 00 000000 is an empty list
  // in its first three bytes, which leaves one byte over. Under TLS 1.3, 000004 000001 aa starts
  // with an empty context, and the next three bytes, 00 04 00, then claim 1024 bytes of entries
  // where three remain.
  const Case cases[] = {
      {"nothing", "", kTls12, InvalidMessage::missing_data("HandshakeType")},
      {"three bytes", "0e0000", kTls12, InvalidMessage::missing_data("u24")},
      {"length 10, 9 bytes", "14 00000a 010203040506070809", kTls12, InvalidMessageKind::MessageTooShort},
      {"retry type from the peer", "06 000000", kTls13, InvalidMessage::unexpected_message("HelloRetryRequest")},
      {"message hash from the peer", "fe 000000", kTls13, InvalidMessage::unexpected_message("MessageHash")},
      {"server hello done with a byte", "0e 000001 00", kTls12, InvalidMessage::trailing_data("ServerHelloDone")},
      {"end of early data with a byte", "05 000001 00", kTls13, InvalidMessage::trailing_data("EndOfEarlyData")},
      {"empty key update", "18 000000", kTls13, InvalidMessage::missing_data("KeyUpdateRequest")},
      {"key update with two bytes", "18 000002 0100", kTls13, InvalidMessage::trailing_data("HandshakeMessagePayload")},
      {"bytes after the message", "0e 000000 00", kTls12, InvalidMessage::trailing_data("HandshakeMessagePayload")},
      {"short server hello random", "02 000005 0303 000000", kTls12, InvalidMessage::missing_data("Random")},
      {"retry with a byte after its extensions",
       "02 00002f 0303 cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c 00 1301 00 0006 002b 0002 0304 "
       "00",
       kTls13, InvalidMessage::trailing_data("HandshakeMessagePayload")},
      {"tls 1.3 certificate under tls 1.2", "0b 000004 00 000000", kTls12,
       InvalidMessage::trailing_data("HandshakeMessagePayload")},
      {"tls 1.2 chain under tls 1.3", "0b 000007 000004 000001 aa", kTls13, InvalidMessageKind::MessageTooShort},
      {"certificate verify without signature", "0f 000002 0804", kTls13, InvalidMessage::missing_data("u16")},
      {"tls 1.3 ticket with trailing byte", "04 00000f 00001c20 00000000 00 0001 aa 0000 ff", kTls13,
       InvalidMessage::trailing_data("HandshakeMessagePayload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decode(c.message, c.version)), c.want);
  }
}

// Pins the variant index for each type and version, so reordering HandshakeBody breaks this test.
TEST(HandshakeFraming, BodyKindsByTypeAndVersion) {
  struct Case {
    const char* name;
    const char* message;
    ProtocolVersion version;
    std::size_t kind;  // index into HandshakeBody
    HandshakeType type;
  };
  // Index 21 is UnknownHandshakeBody, the last alternative. A HelloRequest with bytes lands there
  // yet still reports HelloRequest. The key update value 07 is kept as it came, and the compressed
  // certificate's stated length of 256 is not held against its single compressed byte.
  const Case cases[] = {
      {"hello request", "00 000000", kTls12, 0, HT::HelloRequest},
      {"hello request with a body is kept unread", "00 000002 abcd", kTls12, 21, HT::HelloRequest},
      {"finished of any length", "14 000003 010203", kTls13, 18, HT::Finished},
      {"empty finished", "14 000000", kTls12, 18, HT::Finished},
      {"tls 1.3 certificate", "0b 000004 00 000000", kTls13, 5, HT::Certificate},
      {"tls 1.2 certificate chain", "0b 000007 000004 000001 aa", kTls12, 4, HT::Certificate},
      {"server key exchange kept as bytes", "0c 000003 030017", kTls12, 7, HT::ServerKeyExchange},
      {"tls 1.2 ticket", "04 000006 00000e10 0000", kTls12, 14, HT::NewSessionTicket},
      {"tls 1.3 ticket", "04 00000e 00001c20 00000000 00 0001 aa 0000", kTls13, 15, HT::NewSessionTicket},
      {"tls 1.3 certificate request", "0d 000003 00 0000", kTls13, 9, HT::CertificateRequest},
      {"client key exchange", "10 000002 01aa", kTls12, 13, HT::ClientKeyExchange},
      {"encrypted extensions", "08 000002 0000", kTls13, 16, HT::EncryptedExtensions},
      {"key update", "18 000001 07", kTls13, 17, HT::KeyUpdate},
      {"certificate status", "16 000004 01 000000", kTls12, 19, HT::CertificateStatus},
      {"compressed certificate", "19 000009 0002 000100 000001 aa", kTls13, 6, HT::CompressedCertificate},
      {"hello verify request", "03 000001 ff", kTls12, 21, HT::HelloVerifyRequest},
      {"certificate url", "15 000000", kTls12, 21, HT::CertificateURL},
      {"unknown type 99", "63 000002 abcd", kTls12, 21, HandshakeType{99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a variable because the decoded message may point into it until the comparison below.
    auto in = hex(c.message);
    auto message = handshake_message_decode(in, c.version);
    ASSERT_TRUE(message) << message.error().debug_text();
    EXPECT_EQ(message->body.index(), c.kind);
    EXPECT_EQ(message->type(), c.type);
    // Every one of these comes back out as it went in.
    Bytes out;
    handshake_message_encode(*message, out);
    EXPECT_EQ(hex_of(out), hex_of(in));
  }
}

TEST(HandshakeFraming, RetryIsWrittenAsServerHello) {
  HelloRetryRequestPayload hrr;
  hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  hrr.extensions.key_share = NamedGroup::secp256r1;
  HandshakeMessagePayload message{hrr};
  EXPECT_EQ(message.type(), HT::HelloRetryRequest);
  Bytes out;
  handshake_message_encode(message, out);
  // The type byte is 2, the ServerHello code, although type() said HelloRetryRequest. Reading it
  // back still gives a retry, because the random marks it.
  EXPECT_EQ(out[0], 2);
  auto back = handshake_message_decode(out, kTls12);
  ASSERT_TRUE(back);
  const auto& read = std::get<HelloRetryRequestPayload>(back->body);
  EXPECT_EQ(read.extensions.key_share, NamedGroup::secp256r1);
  // Reading fills in the order of the extensions found, which the payload built above had left
  // unset.
  EXPECT_EQ(read.extensions.order, std::vector<ExtensionType>{ExtensionType::KeyShare});

  // The rewriting follows the reported type and not the body kind, so raw bytes labelled as a
  // retry also go out under code 2.
  HandshakeMessagePayload unknown{UnknownHandshakeBody{HT::HelloRetryRequest, PayloadBytes(hex("aa"))}};
  out.clear();
  handshake_message_encode(unknown, out);
  EXPECT_EQ(out, hex("02 000001 aa"));
}

// Feeds bare bodies to the certificate reader, without type and length: a context with a one-byte
// length, then entries under a 24-bit length.
TEST(Certificates, Tls13Entries) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<InvalidMessage> error;
  };
  // In the OCSP row the entry takes 15 bytes: 4 for the certificate with its length, 2 for the
  // length of the extension block and 9 for the block. The row 00 010001 claims 65537 bytes and
  // has none, yet the error is about size, so the limit is checked before the bytes are looked
  // for.
  const Case cases[] = {
      {"empty context, no entries", "00 000000", std::nullopt},
      {"entry with ocsp", "00 00000f 000001 aa 0009 0005 0005 01 000001 bb", std::nullopt},
      {"sct extension", "00 00000a 000001 aa 0004 0012 0000", InvalidMessageKind::UnknownCertificateExtension},
      {"status request of type byte only", "00 00000b 000001 aa 0005 0005 0001 01", InvalidMessage::missing_data("u24")},
      {"status request of type 2", "00 00000b 000001 aa 0005 0005 0001 02",
       InvalidMessageKind::InvalidCertificateStatusType},
      {"empty status request", "00 00000a 000001 aa 0004 0005 0000", InvalidMessage::missing_data("CertificateStatusType")},
      {"two status requests", "00 000018 000001 aa 0012 0005 0005 01 000001 bb 0005 0005 01 000001 cc",
       InvalidMessage::duplicate_extension(5)},
      {"status request with a spare byte", "00 000010 000001 aa 000a 0005 0006 01 000001 bb ff",
       InvalidMessage::trailing_data("CertificateExtensions")},
      {"entry list too long", "00 010001", InvalidMessageKind::CertificatePayloadTooLarge},
      {"entry without extension block", "00 000004 000001 aa", InvalidMessage::missing_data("u16")},
      {"context longer than the body", "05 00", InvalidMessageKind::MessageTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = hex(c.body);
    ByteReader r(in);
    auto payload = certificate_entries_decode(r);
    if (c.error) {
      EXPECT_EQ(error_of(payload), *c.error);
      // A refused row has no payload to encode.
      continue;
    }
    ASSERT_TRUE(payload) << payload.error().debug_text();
    Bytes out;
    payload_u8_encode(payload->context, out);
    certificate_entries_encode(payload->entries, out);
    EXPECT_EQ(out, in);
  }
}

// A plain chain has nowhere to hold extensions, so each entry gets an empty block of two zero
// bytes. The total is 7 bytes for the first entry and 6 for the second, which is the 0d in front.
TEST(Certificates, EntriesFromAChainCarryNoExtensions) {
  CertChain chain{PayloadBytes(hex("aabb")), PayloadBytes(hex("cc"))};
  auto entries = certificate_entries_from_chain(chain);
  Bytes out;
  certificate_entries_encode(entries, out);
  EXPECT_EQ(out, hex("00000d 000002 aabb 0000 000001 cc 0000"));
}

// Follows one chain from borrowed to owned. The order of steps matters: the clone goes on
// borrowing from the received buffer, so it has to be compared before that buffer is overwritten.
TEST(Certificates, OwnedAndBorrowedChains) {
  // The list is 8 bytes long: 3 plus 2 for the first certificate and 3 plus 0 for the empty one.
  auto received = hex("000008 000002 aabb 000000");
  ByteReader r(received);
  auto chain = tls12_certificate_chain_read(r);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_TRUE((*chain)[0].is_borrowed());
  EXPECT_TRUE((*chain)[1].empty());  // an empty certificate is read as such

  auto clone = cert_chain_clone(*chain);
  // Equal data pointers prove that cloning shares the bytes; comparing contents would also pass
  // for a copy.
  EXPECT_EQ(clone[0].bytes().data(), (*chain)[0].bytes().data());  // still borrowed
  cert_chain_into_owned(*chain);
  EXPECT_FALSE((*chain)[0].is_borrowed());
  // Equality looks at the bytes and not at who owns them, so an owned chain equals its borrowed
  // clone.
  EXPECT_EQ(*chain, clone);
  received.assign(received.size(), 0);  // the owned chain no longer depends on it
  EXPECT_EQ((*chain)[0], PayloadBytes(hex("aabb")));

  // Converting a chain that is already owned must leave its contents as they are.
  auto owned_before = *chain;
  cert_chain_into_owned(*chain);
  EXPECT_EQ(*chain, owned_before);
}

TEST(Certificates, StatusAndCompressedBodies) {
  auto status = hex("01 000002 abcd");
  ByteReader s(status);
  auto body = certificate_status_read(s);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->ocsp_response, PayloadBytes(hex("abcd")));
  // The type byte 02 is refused even though the length that follows is well formed.
  auto bad = hex("02 000000");
  ByteReader b(bad);
  EXPECT_EQ(error_of(certificate_status_read(b)), InvalidMessage(InvalidMessageKind::InvalidCertificateStatusType));

  auto short_alg = hex("00");
  ByteReader c(short_alg);
  EXPECT_EQ(error_of(compressed_certificate_read(c)), InvalidMessage::missing_data("CertificateCompressionAlgorithm"));
  // The algorithm is complete, but only two of the three bytes of the uncompressed length are
  // there. That missing field decides the error.
  auto no_length = hex("0001 0000");
  ByteReader d(no_length);
  EXPECT_EQ(error_of(compressed_certificate_read(d)), InvalidMessage::missing_data("u24"));
}

// The bytes do not say which form they hold, so the test, like a real caller, picks the reader.
// This is why decoding a whole message leaves them raw.
TEST(KeyExchange, ServerParameters) {
  struct Case {
    const char* name;
    const char* input;
    bool ecdhe;
    std::optional<InvalidMessage> error;
  };
  // The ECDHE form is a curve type, a group and a point with a one-byte length. The DHE form is
  // three values with two-byte lengths, so 0001 17 0001 02 0002 abcd holds 17, 02 and abcd. An
  // empty g is refused, and a missing last value shows up as a missing two-byte length.
  const Case cases[] = {
      {"ecdhe", "03 001d 02 aabb", true, std::nullopt},
      {"explicit prime curve", "01 001d 02 aabb", true, InvalidMessageKind::UnsupportedCurveType},
      {"empty point", "03 001d 00", true, InvalidMessageKind::IllegalEmptyValue},
      {"no curve type", "", true, InvalidMessage::missing_data("ECCurveType")},
      {"no group", "03 00", true, InvalidMessage::missing_data("NamedGroup")},
      {"point past the end", "03 001d 05 aa", true, InvalidMessageKind::MessageTooShort},
      {"dhe", "0001 17 0001 02 0002 abcd", false, std::nullopt},
      {"dhe empty g after p", "0001 17 0000 0002 abcd", false, InvalidMessageKind::IllegalEmptyValue},
      {"dhe missing ys", "0001 17 0001 02", false, InvalidMessage::missing_data("u16")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = hex(c.input);
    ByteReader r(in);
    std::optional<InvalidMessage> got;
    if (c.ecdhe) {
      auto params = server_ecdh_params_read(r);
      if (!params) got = params.error();
    } else {
      auto params = server_dh_params_read(r);
      if (!params) got = params.error();
    }
    // An accepted row leaves got empty, which equals the empty error expected for it.
    EXPECT_EQ(got, c.error);
  }
}

// Encoding also accepts parameters built by hand, not just raw bytes that were read. The signature
// follows as scheme, two-byte length and bytes.
TEST(KeyExchange, TypedFormsEncodeWithTheirSignature) {
  ServerKeyExchangeBody ecdhe{ServerKeyExchangeParams{
      EcdheServerParams{ECCurveType::NamedCurve, NamedGroup::X25519, hex("aabb")},
      DigitallySigned{SignatureScheme::ED25519, hex("cc")}}};
  Bytes out;
  server_key_exchange_encode(ecdhe, out);
  EXPECT_EQ(out, hex("03 001d 02 aabb 0807 0001 cc"));

  ServerKeyExchangeBody dhe{ServerKeyExchangeParams{DheServerParams{hex("17"), hex("02"), hex("05")},
                                                    DigitallySigned{SignatureScheme::RSA_PSS_SHA256, {}}}};
  out.clear();
  server_key_exchange_encode(dhe, out);
  // An empty signature is still written, as its scheme and a zero length.
  EXPECT_EQ(out, hex("0001 17 0001 02 0001 05 0804 0000"));
}

TEST(CertificateRequests, Tls12) {
  // One certificate type, then 2 bytes of signature schemes, then an empty list of authorities.
  // That last list may be empty; the other two may not, as the refusals below show.
  auto valid = hex("01 40 0002 0403 0000");
  ByteReader r(valid);
  auto request = tls12_certificate_request_read(r);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->certificate_authorities.empty());
  Bytes out;
  tls12_certificate_request_encode(*request, out);
  EXPECT_EQ(out, valid);

  struct Case {
    const char* input;
    InvalidMessage want;
  };
  // The row ending in 0002 0000 differs from the valid one in that its authority list is not
  // empty: it holds one name of length zero, and such a name is refused.
  const Case cases[] = {
      {"00 0002 0403 0000", InvalidMessage::illegal_empty_list("ClientCertificateTypes")},
      {"01 40 0000 0000", InvalidMessageKind::NoSignatureSchemes},
      {"01 40 0002 0403 0002 0000", InvalidMessageKind::IllegalEmptyValue},
      {"01 40 0002 0403", InvalidMessage::missing_data("u16")},
  };
  for (const auto& c : cases) {
    auto in = hex(c.input);
    ByteReader bad(in);
    EXPECT_EQ(error_of(tls12_certificate_request_read(bad)), c.want) << c.input;
  }
}

TEST(CertificateRequests, Tls13) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<InvalidMessage> error;
  };
  // Unknown extensions are accepted, but a repeated code is refused even when it is unknown. A
  // known extension must be used up exactly: in 000d 0005 0002 0403 00 the scheme list takes four
  // of the five bytes, and the last one is an error.
  const Case cases[] = {
      {"without signature algorithms", "00 0000", std::nullopt},
      {"one unknown extension", "00 0005 1234 0001 ff", std::nullopt},
      {"two unknown of one code", "00 0008 1234 0000 1234 0000", InvalidMessage::duplicate_extension(0x1234)},
      {"two signature algorithms", "00 0010 000d 0004 0002 0403 000d 0004 0002 0403",
       InvalidMessage::duplicate_extension(13)},
      {"empty signature algorithms", "00 0006 000d 0002 0000", InvalidMessageKind::NoSignatureSchemes},
      {"spare byte after a known body", "00 0009 000d 0005 0002 0403 00",
       InvalidMessage::trailing_data("CertificateRequestExtensions")},
      {"empty compression list", "00 0005 001b 0001 00",
       InvalidMessage::illegal_empty_list("CertificateCompressionAlgorithms")},
      {"two authority lists", "00 000c 002f 0002 0000 002f 0002 0000", InvalidMessage::duplicate_extension(47)},
      {"no context", "", InvalidMessage::missing_data("u8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = hex(c.input);
    ByteReader r(in);
    auto request = tls13_certificate_request_read(r);
    if (c.error) {
      EXPECT_EQ(error_of(request), *c.error);
      continue;
    }
    ASSERT_TRUE(request) << request.error().debug_text();
    // Each accepted row lacks signature algorithms, and the reader leaves the field unset instead
    // of refusing the message. Callers that need the list must check for it.
    EXPECT_FALSE(request->extensions.signature_algorithms);
  }

  // Fills all three extensions to fix their written order and nesting. They take 8, 10 and 7
  // bytes, which gives the block length of 25, or 0x19. An authority has two lengths in front, one
  // for the list and one for the name, while the compression list is counted by a single byte.
  Tls13CertificateRequestPayload full{hex("01"),
                                      {std::vector<SignatureScheme>{SignatureScheme::ED25519},
                                       std::vector<DistinguishedName>{hex("3000")},
                                       std::vector<CertificateCompressionAlgorithm>{CertificateCompressionAlgorithm::Zlib}}};
  Bytes out;
  tls13_certificate_request_encode(full, out);
  EXPECT_EQ(out, hex("01 01  0019  000d 0004 0002 0807  002f 0006 0004 0002 3000  001b 0003 02 0001"));
  ByteReader back(out);
  // Comparing the values read back, and not just the bytes, shows that each extension returns to
  // its own field.
  EXPECT_EQ(tls13_certificate_request_read(back).value(), full);
}

// Covers the choice of payload by content type. Fixed-size payloads must match exactly, while
// application data may be empty.
TEST(RecordPayloads, AlertsAndChangeCipherSpec) {
  struct Case {
    ContentType type;
    const char* payload;
    std::optional<InvalidMessage> error;
  };
  // The alert 03c8 has a level and a description without names and is still accepted, whereas a
  // ChangeCipherSpec with any value but 01 is refused. An unsupported content type fails whatever
  // its bytes are.
  const Case cases[] = {
      {ContentType::Alert, "0228", std::nullopt},
      {ContentType::Alert, "0100", std::nullopt},
      {ContentType::Alert, "03c8", std::nullopt},
      {ContentType::Alert, "020000", InvalidMessage::trailing_data("AlertMessagePayload")},
      {ContentType::Alert, "02", InvalidMessage::missing_data("AlertDescription")},
      {ContentType::Alert, "", InvalidMessage::missing_data("AlertLevel")},
      {ContentType::ChangeCipherSpec, "01", std::nullopt},
      {ContentType::ChangeCipherSpec, "02", InvalidMessageKind::InvalidCcs},
      {ContentType::ChangeCipherSpec, "0101", InvalidMessage::trailing_data("ChangeCipherSpecPayload")},
      {ContentType::ChangeCipherSpec, "", InvalidMessage::missing_data("u8")},
      {ContentType::Heartbeat, "01", InvalidMessageKind::InvalidContentType},
      {ContentType{99}, "01", InvalidMessageKind::InvalidContentType},
      {ContentType::ApplicationData, "", std::nullopt},
      {ContentType::Handshake, "0e0000", InvalidMessage::missing_data("u24")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_name(c.type) + " " + c.payload);
    auto in = hex(c.payload);
    auto payload = message_payload_decode(c.type, kTls12, in);
    if (c.error) {
      EXPECT_EQ(error_of(payload), *c.error);
      continue;
    }
    ASSERT_TRUE(payload) << payload.error().debug_text();
    // The content type is worked out from the payload kind, so it has to lead back to the type the
    // bytes were read under.
    EXPECT_EQ(content_type_of(*payload), c.type);
    Bytes out;
    message_payload_encode(*payload, out);
    EXPECT_EQ(out, in);
  }
  // The input here is a temporary that is gone after this statement. That works for an alert,
  // which holds two codes and no borrowed bytes; a handshake payload would need a named buffer.
  auto fatal = message_payload_decode(ContentType::Alert, kTls12, hex("0228"));
  EXPECT_EQ(std::get<AlertMessagePayload>(*fatal),
            (AlertMessagePayload{AlertLevel::Fatal, AlertDescription::HandshakeFailure}));
  auto odd = message_payload_decode(ContentType::Alert, kTls12, hex("03c8"));
  // 0xc8 is 200, and both unnamed codes keep their numbers.
  EXPECT_EQ(std::get<AlertMessagePayload>(*odd), (AlertMessagePayload{AlertLevel{3}, AlertDescription{200}}));
}

// A received handshake payload holds the parsed message next to the original bytes.
TEST(RecordPayloads, HandshakeKeepsItsBytesAndPlainRecords) {
  auto bytes = hex("14 000002 abcd");
  auto payload = message_payload_decode(ContentType::Handshake, kTls13, bytes);
  ASSERT_TRUE(payload);
  const auto& handshake = std::get<HandshakeMessage>(*payload);
  EXPECT_EQ(handshake.parsed.type(), HT::Finished);
  // The same address proves that the encoded form is the received bytes themselves and not a new
  // encoding.
  EXPECT_EQ(handshake.encoded.bytes().data(), bytes.data());

  struct Case {
    TlsMessagePayload payload;
    ContentType type;
    const char* bytes;
  };
  // A flight puts two whole messages into one payload. Owned and borrowed application data must
  // give the same kind of record, and the last row writes a received handshake back byte for byte.
  const Case cases[] = {
      {ChangeCipherSpecPayload{}, ContentType::ChangeCipherSpec, "01"},
      {HandshakeFlight{hex("0e000000 0e000000")}, ContentType::Handshake, "0e0000000e000000"},
      {ApplicationDataPayload{PayloadBytes::borrowed(bytes)}, ContentType::ApplicationData, "14000002abcd"},
      {ApplicationDataPayload{PayloadBytes(hex("01"))}, ContentType::ApplicationData, "01"},
      {AlertMessagePayload{AlertLevel::Warning, AlertDescription::CloseNotify}, ContentType::Alert, "0100"},
      {*payload, ContentType::Handshake, "14000002abcd"},
  };
  for (const auto& c : cases) {
    // The record takes its version from the message, and its type and bytes from the payload.
    auto record = message_to_plain(TlsMessage{ProtocolVersion::Tls12, c.payload});
    EXPECT_EQ(record.content_type, c.type);
    EXPECT_EQ(record.version, ProtocolVersion::Tls12);
    EXPECT_EQ(hex_of(record.payload), c.bytes);
  }
}

}  // namespace
}  // namespace zelmio::tls::msgs
