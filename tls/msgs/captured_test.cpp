// Handshakes captured between `openssl s_server` and `openssl s_client`
// (tests/data/tls/capture.sh) decode into what those peers sent.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tls/msgs/handshake.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::msgs {
namespace {

using testing::hex;
using testing::hex_of;
using HT = HandshakeType;

// One line of a capture file. It owns the message bytes, handshake header included, which the
// decoded payloads may refer to.
struct Captured {
  bool from_client = false;
  ProtocolVersion version{};
  std::string name;
  Bytes bytes;
};

// Reads lines of four fields separated by blanks: direction, version, message name and hex digits.
// A missing file records a failure and yields an empty list.
std::vector<Captured> load(const std::string& scenario) {
  std::ifstream in(std::string(ZELMIO_TEST_DATA_DIR) + "/tls/" + scenario + ".txt");
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns one.
  EXPECT_TRUE(in) << "missing capture " << scenario;
  std::vector<Captured> messages;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string direction, version, name, digits;
    fields >> direction >> version >> name >> digits;
    // Anything other than "c2s" counts as sent by the server, and anything other than "1.3" as TLS
    // 1.2.
    messages.push_back({direction == "c2s", version == "1.3" ? ProtocolVersion::Tls13 : ProtocolVersion::Tls12, name,
                        hex(digits)});
  }
  return messages;
}

// Each name is also the name of a data file. The two tests that loop over this list pick up a new
// scenario without further change.
const char* const kScenarios[] = {"tls13_full", "tls13_hrr", "tls13_client_auth", "tls12_ecdhe", "tls12_dhe"};

// Decodes every message of a scenario; the captured bytes must outlive them.
std::vector<HandshakeMessagePayload> decode_all(const std::vector<Captured>& messages) {
  std::vector<HandshakeMessagePayload> out;
  for (const auto& m : messages) {
    // The version has to come from the capture, because messages such as Certificate and
    // NewSessionTicket have different layouts in TLS 1.2 and 1.3.
    auto decoded = handshake_message_decode(m.bytes, m.version);
    EXPECT_TRUE(decoded) << m.name << ": " << decoded.error().debug_text();
    // An empty result makes the callers' size assertions fail before they index into it. The error
    // text above is only evaluated on failure, so reading error() there is fine.
    if (!decoded) return {};
    out.push_back(std::move(*decoded));
  }
  return out;
}

// std::get throws if the message has another type, so each use also checks the type. The reference
// lives as long as the message.
template <class T>
const T& body_of(const HandshakeMessagePayload& message) {
  return std::get<T>(message.body);
}

TEST(CapturedHandshakes, EveryMessageDecodesAsItsTypeAndEncodesBack) {
  for (const char* scenario : kScenarios) {
    SCOPED_TRACE(scenario);
    auto messages = load(scenario);
    ASSERT_FALSE(messages.empty());
    auto decoded = decode_all(messages);
    // Guards the index loop below, since decode_all returns nothing after a failure.
    ASSERT_EQ(decoded.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(messages[i].name);
      // The name in the file must be spelled exactly as debug_name gives it.
      EXPECT_EQ(debug_name(decoded[i].type()), messages[i].name);
      Bytes out;
      handshake_message_encode(decoded[i], out);
      auto type = decoded[i].type();
      // Hellos and extension blocks are written in our own order; the rest,
      // retry requests included, come back byte for byte.
      if (type == HT::ClientHello || type == HT::ServerHello || type == HT::EncryptedExtensions) {
        // These types are compared by value after a second decode, since their bytes may differ in
        // extension order. out outlives again, which may refer to it.
        auto again = handshake_message_decode(out, messages[i].version);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, decoded[i]);
      } else {
        EXPECT_EQ(hex_of(out), hex_of(messages[i].bytes));
      }
    }
  }
}

TEST(CapturedHandshakes, CutOrExtendedMessagesAreRefused) {
  for (const char* scenario : kScenarios) {
    SCOPED_TRACE(scenario);
    for (const auto& m : load(scenario)) {
      SCOPED_TRACE(m.name);
      // Every proper prefix is short of what its header announces.
      for (std::size_t n = 0; n < m.bytes.size(); ++n) {
        // A separate copy of exactly n bytes, so a read past the cut leaves the buffer and does
        // not quietly find the rest of the message.
        Bytes cut(m.bytes.begin(), m.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        auto decoded = handshake_message_decode(cut, m.version);
        ASSERT_FALSE(decoded) << n;
        auto kind = decoded.error().kind();
        EXPECT_TRUE(kind == InvalidMessageKind::MissingData || kind == InvalidMessageKind::MessageTooShort) << n;
      }
      // The header still announces the old length, so the added byte lies behind a complete
      // message.
      Bytes longer = m.bytes;
      longer.push_back(0);
      EXPECT_EQ(handshake_message_decode(longer, m.version).error(),
                InvalidMessage::trailing_data("HandshakeMessagePayload"));
    }
  }
}

TEST(CapturedHandshakes, Tls13WithAlpnStaplingAndTickets) {
  auto messages = load("tls13_full");
  auto decoded = decode_all(messages);
  // The indexes below rely on this exact sequence. Message 6 is not looked at.
  ASSERT_EQ(decoded.size(), 9u);

  const auto& hello = body_of<ClientHelloPayload>(decoded[0]);
  EXPECT_EQ(hello.extensions->server_name, (ServerNameValue{ServerNameValue::Kind::HostName, "localhost"}));
  // The client offers a list with one protocol. The server's answer in EncryptedExtensions further
  // down is a single name and must be the same two bytes.
  EXPECT_EQ(hello.extensions->alpn_protocols, std::vector<ProtocolName>{hex("6832")});
  EXPECT_EQ(hello.extensions->status_request, CertificateStatusRequest(OcspStatusRequest{}));
  EXPECT_EQ(hello.extensions->supported_versions, (SupportedVersionsOffer{true, false}));

  const auto& server = body_of<ServerHelloPayload>(decoded[1]);
  EXPECT_EQ(server.session_id, hello.session_id);  // the compatibility id echoed
  EXPECT_EQ(server.extensions->supported_versions, ProtocolVersion::Tls13);
  // Asserted first because the next lines dereference the optional.
  ASSERT_TRUE(server.extensions->key_share);
  EXPECT_EQ(server.extensions->key_share->group, NamedGroup::X25519);
  EXPECT_EQ(server.extensions->key_share->payload.size(), 32u);

  const auto& ee = body_of<EncryptedExtensionsBody>(decoded[2]);
  EXPECT_EQ(ee.extensions->alpn_protocols, hex("6832"));

  const auto& certificate = body_of<Tls13CertificatePayload>(decoded[3]);
  ASSERT_EQ(certificate.entries.size(), 1u);
  EXPECT_EQ(certificate.entries[0].cert.bytes()[0], 0x30);  // a DER sequence
  ASSERT_TRUE(certificate.entries[0].ocsp_response);
  EXPECT_EQ(certificate.entries[0].ocsp_response->at(0), 0x30);

  EXPECT_EQ(body_of<CertificateVerifyBody>(decoded[4]).signed_value.scheme, SignatureScheme::ECDSA_NISTP256_SHA256);
  // In TLS 1.3 verify_data is as long as the suite's hash, unlike the fixed 12 bytes of TLS 1.2.
  EXPECT_EQ(body_of<FinishedBody>(decoded[5]).verify_data.size(), 48u);  // SHA-384 suite
  // The server sent two tickets after the handshake. The lifetime is in seconds, so 7200 is two
  // hours.
  for (std::size_t i : {7u, 8u}) {
    const auto& ticket = body_of<Tls13NewSessionTicketPayload>(decoded[i]);
    EXPECT_EQ(ticket.lifetime, 7200u);
    ASSERT_TRUE(ticket.ticket);
    EXPECT_FALSE(ticket.ticket->empty());
  }
}

TEST(CapturedHandshakes, HelloRetryRequestForcedByTheGroupList) {
  auto messages = load("tls13_hrr");
  auto decoded = decode_all(messages);
  // A lower bound is enough, since only the first four messages are read.
  ASSERT_GE(decoded.size(), 4u);
  const auto& first = body_of<ClientHelloPayload>(decoded[0]);
  ASSERT_TRUE(first.extensions->key_share);
  EXPECT_EQ(first.extensions->key_share->at(0).group, NamedGroup::X25519);

  // On the wire a retry request is a ServerHello with a special random value. The decoder gives it
  // a body type of its own, which this access checks.
  const auto& retry = body_of<HelloRetryRequestPayload>(decoded[1]);
  // In a retry, key_share holds just the group the server wants, not a public key. The client's
  // first share was for X25519, so it has to send another hello.
  EXPECT_EQ(retry.extensions.key_share, NamedGroup::secp384r1);
  EXPECT_EQ(retry.extensions.supported_versions, ProtocolVersion::Tls13);
  EXPECT_EQ(retry.session_id, first.session_id);
  Bytes again;
  handshake_message_encode(decoded[1], again);
  EXPECT_EQ(hex_of(again), hex_of(messages[1].bytes));

  const auto& second = body_of<ClientHelloPayload>(decoded[2]);
  // The second hello must repeat the random and the session id of the first. What changes here is
  // the key share.
  EXPECT_EQ(second.random, first.random);
  EXPECT_EQ(second.session_id, first.session_id);
  ASSERT_TRUE(second.extensions->key_share);
  EXPECT_EQ(second.extensions->key_share->at(0).group, NamedGroup::secp384r1);
  // An uncompressed P-384 point: one format byte and two coordinates of 48 bytes, 1 + 2 * 48 = 97.
  EXPECT_EQ(second.extensions->key_share->at(0).payload.size(), 97u);

  const auto& server = body_of<ServerHelloPayload>(decoded[3]);
  // The server may not switch suites after a retry, as the transcript hash already depends on the
  // choice.
  EXPECT_EQ(server.cipher_suite, retry.cipher_suite);
  EXPECT_EQ(server.extensions->key_share->group, NamedGroup::secp384r1);
}

TEST(CapturedHandshakes, Tls13CertificateRequest) {
  auto messages = load("tls13_client_auth");
  auto decoded = decode_all(messages);
  ASSERT_EQ(decoded.size(), 11u);
  const auto& request = body_of<Tls13CertificateRequestPayload>(decoded[3]);
  // The context is empty during the main handshake. It is only filled for requests made after it.
  EXPECT_TRUE(request.context.empty());
  ASSERT_TRUE(request.extensions.signature_algorithms);
  EXPECT_FALSE(request.extensions.signature_algorithms->empty());

  // Both peers send a Certificate of the same type here, so the direction confirms that index 7 is
  // the client's.
  EXPECT_TRUE(messages[7].from_client);
  const auto& client_chain = body_of<Tls13CertificatePayload>(decoded[7]);
  ASSERT_EQ(client_chain.entries.size(), 1u);
  EXPECT_FALSE(client_chain.entries[0].ocsp_response);
  EXPECT_EQ(body_of<CertificateVerifyBody>(decoded[8]).signed_value.scheme, SignatureScheme::ECDSA_NISTP256_SHA256);
  // The server signs with RSA-PSS in TLS 1.3.
  EXPECT_EQ(body_of<CertificateVerifyBody>(decoded[5]).signed_value.scheme, SignatureScheme::RSA_PSS_SHA256);
}

TEST(CapturedHandshakes, Tls12EcdheWithStatusAndClientCertificate) {
  auto messages = load("tls12_ecdhe");
  auto decoded = decode_all(messages);
  ASSERT_EQ(decoded.size(), 13u);
  const auto& server = body_of<ServerHelloPayload>(decoded[1]);
  EXPECT_EQ(server.legacy_version, ProtocolVersion::Tls12);
  EXPECT_TRUE(server.extensions->extended_master_secret);
  EXPECT_TRUE(server.extensions->status_request);
  // Compares with a present but empty value, as sent in a first handshake. An absent extension
  // would not be equal and would fail.
  EXPECT_EQ(server.extensions->renegotiation_info, Bytes{});
  // In a ServerHello this extension would select TLS 1.3, so it has to be missing here.
  EXPECT_FALSE(server.extensions->supported_versions);

  EXPECT_FALSE(body_of<Tls12CertificateBody>(decoded[2]).chain.empty());
  EXPECT_EQ(body_of<CertificateStatusBody>(decoded[3]).ocsp_response.bytes()[0], 0x30);

  // The kept ServerKeyExchange reads as ECDHE parameters and a signature.
  const auto& kept = std::get<Bytes>(body_of<ServerKeyExchangeBody>(decoded[4]).value);
  ByteReader r(kept);
  auto params = server_ecdh_params_read(r);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->named_group, NamedGroup::X25519);
  EXPECT_EQ(params->public_key.size(), 32u);
  // Continues where the parameters ended, so the two reads must stay in this order. any_left below
  // then shows that they used up the whole body.
  auto signature = digitally_signed_read(r);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature_algorithm_of(signature->scheme).kind, SignatureAlgorithm::Kind::RSA);
  EXPECT_FALSE(r.any_left());

  const auto& request = body_of<Tls12CertificateRequestPayload>(decoded[5]);
  EXPECT_FALSE(request.certificate_types.empty());
  ASSERT_EQ(request.certificate_authorities.size(), 1u);
  std::string name(request.certificate_authorities[0].begin(), request.certificate_authorities[0].end());
  // The authority is an encoded distinguished name, so the test searches for the common name
  // inside it and does not compare the whole.
  EXPECT_NE(name.find("capture-ca"), std::string::npos);

  EXPECT_EQ(decoded[6].type(), HT::ServerHelloDone);
  EXPECT_EQ(body_of<ClientKeyExchangeBody>(decoded[8]).bytes.size(), 33u);  // length byte and X25519 point
  const auto& ticket = body_of<Tls12NewSessionTicketPayload>(decoded[11]);
  EXPECT_EQ(ticket.lifetime_hint, 7200u);
  EXPECT_FALSE(ticket.ticket->empty());
  EXPECT_EQ(body_of<FinishedBody>(decoded[12]).verify_data.size(), 12u);
}

TEST(CapturedHandshakes, Tls12DheParameters) {
  auto messages = load("tls12_dhe");
  auto decoded = decode_all(messages);
  ASSERT_GE(decoded.size(), 4u);
  EXPECT_EQ(body_of<ServerHelloPayload>(decoded[1]).cipher_suite, CipherSuite{0x009e});
  // Index 3 here and 4 in the ECDHE capture, where a CertificateStatus comes before it.
  const auto& kept = std::get<Bytes>(body_of<ServerKeyExchangeBody>(decoded[3]).value);
  ByteReader r(kept);
  auto params = server_dh_params_read(r);
  ASSERT_TRUE(params);
  // At least 256 bytes means a prime of about 2048 bits or more. The bound leaves the exact group
  // to the capturing server.
  EXPECT_GE(params->p.size(), 256u);
  EXPECT_EQ(params->g, hex("02"));
  EXPECT_FALSE(params->ys.empty());
  ASSERT_TRUE(digitally_signed_read(r));
  EXPECT_FALSE(r.any_left());
}

}  // namespace
}  // namespace zelmio::tls::msgs
