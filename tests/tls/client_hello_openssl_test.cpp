// Our encoded ClientHello, sent raw over TCP to `openssl s_server` on
// loopback, is answered with a ServerHello (or the HelloRetryRequest the
// server's group list asks for), which we decode.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/evp_handles.h"
#include "tests/tls/openssl_server.h"
#include "tls/msgs/handshake.h"
#include "tls/msgs/message.h"

namespace zelmio::tls::msgs {
namespace {

using tests::LoopbackConnection;
using tests::OpensslServer;
using ET = ExtensionType;

// Each read_exact call gets this whole budget, in milliseconds, so a message that spans several
// records can take longer than ten seconds in all before the reader gives up.
constexpr int kReadTimeoutMs = 10000;

// A failure of RAND_bytes only marks the test as failed: the buffer keeps its full size and its
// zeros, so callers that copy 32 bytes out of it stay within bounds. ASSERT_EQ cannot be used here
// because it needs a function returning void.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  return out;
}

// A fresh key share of a group, as the peer must see it on the wire.
Bytes key_share_for(NamedGroup group) {
  // The Pkey takes ownership of whatever the generator returns, including null, which the next
  // check turns into a test failure and an empty share.
  base::evp::Pkey key(group == NamedGroup::X25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    ADD_FAILURE() << "key generation failed";
    return {};
  }
  // Larger than either result needs: a raw X25519 key takes 32 bytes and an uncompressed P-256
  // point 1 + 32 + 32 = 65. The call reports the real length, and the resize below cuts the buffer
  // to it. If the call fails, length stays 0 and the share comes back empty.
  Bytes out(133);
  std::size_t length = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                            &length),
            1);
  out.resize(length);
  return out;
}

// A ClientHello as our client builds it: the default provider's suites and
// groups, the verifier's schemes, and the extensions every connection sends.
ClientHelloPayload our_client_hello(bool offer_tls13) {
  ClientHelloPayload hello;
  std::copy_n(random_bytes(32).begin(), 32, hello.random.bytes.begin());
  // The id must not be empty, because the TLS 1.3 and retry tests check that the server echoes
  // exactly these 32 bytes.
  hello.session_id = SessionId(random_bytes(32));
  // The order matters to the tests: they expect the first TLS 1.3 suite from a TLS 1.3 server and
  // the first ECDHE_ECDSA suite from a TLS 1.2 one, so moving entries can change both expected
  // values.
  hello.cipher_suites = {
      CipherSuite::TLS13_AES_256_GCM_SHA384,
      CipherSuite::TLS13_AES_128_GCM_SHA256,
      CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
      CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
      CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
      CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
      CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
      CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
      CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
      CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV,
  };
  hello.compression_methods = {Compression::Null};
  auto& ext = *hello.extensions;
  // Two random bytes make one 16-bit value, the first as the high half: 0x12 and 0x34 give 0x1234.
  // The seed therefore differs from run to run.
  ext.order_seed = static_cast<std::uint16_t>(random_bytes(2)[0] << 8 | random_bytes(1)[0]);
  // The name is parsed with its final dot so that the trimming has work to do; the SNI extension
  // carries host names without that dot.
  ext.server_name = trim_sni_trailing_dot(*DnsName::parse("localhost."));
  ext.status_request = OcspStatusRequest{};
  ext.supported_groups = std::vector<NamedGroup>{NamedGroup::X25519, NamedGroup::secp256r1, NamedGroup::secp384r1};
  ext.ec_point_formats = true;
  ext.signature_algorithms = std::vector<SignatureScheme>{
      SignatureScheme::ECDSA_NISTP384_SHA384, SignatureScheme::ECDSA_NISTP256_SHA256, SignatureScheme::ED25519,
      SignatureScheme::RSA_PSS_SHA512,        SignatureScheme::RSA_PSS_SHA384,        SignatureScheme::RSA_PSS_SHA256,
      SignatureScheme::RSA_PKCS1_SHA512,      SignatureScheme::RSA_PKCS1_SHA384,      SignatureScheme::RSA_PKCS1_SHA256};
  ext.alpn_protocols = alpn_extension_input({base::to_bytes("h2"), base::to_bytes("http/1.1")}).alpn_protocols;
  ext.extended_master_secret = true;
  ext.session_ticket = SessionTicketOffer{};
  ext.supported_versions = SupportedVersionsOffer{offer_tls13, true};
  // Both extensions belong to TLS 1.3 and stay unset in a TLS 1.2 hello. Only X25519 gets a key
  // share although three groups are listed above; a server limited to P-256 must therefore ask for
  // a retry, which the last test depends on.
  if (offer_tls13) {
    ext.psk_key_exchange_modes = PskKeyExchangeModesOffer{true, false};
    ext.key_share = std::vector<KeyShareEntry>{{NamedGroup::X25519, key_share_for(NamedGroup::X25519)}};
  }
  return hello;
}

// Puts the whole message into one handshake record: type 22, the legacy version 3.1 customary for
// a first hello, a two-byte length, then the body. A body of 300 bytes starts as 16 03 01 01 2c.
// Nothing is split here, so the message must fit the record limit of 16384 bytes.
Bytes as_record(const HandshakeMessagePayload& message) {
  Bytes body;
  handshake_message_encode(message, body);
  Bytes record{22, 0x03, 0x01};
  payload_u16_encode(body, record);
  return record;
}

// Reads records until `count` whole handshake messages have arrived; fails on
// an alert or when the time runs out.
class HandshakeReader {
 public:
  explicit HandshakeReader(LoopbackConnection& connection) : connection_(connection) {}

  // The next handshake message's bytes (type, length and body).
  Bytes next() {
    // Records and messages need not line up: one record may hold several messages and one message
    // may span several records. So the buffer is tried first, and the socket is read only while no
    // whole message is waiting.
    while (true) {
      if (pending_.size() >= 4) {
        // The length is 24 bits, big-endian, and leaves out the four header bytes: 02 00 00 7a
        // announces 122 bytes of body, so 126 bytes must be buffered.
        std::size_t length = (pending_[1] << 16) | (pending_[2] << 8) | pending_[3];
        if (pending_.size() >= 4 + length) {
          Bytes message(pending_.begin(), pending_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
          // Whatever follows the message stays buffered for the next call; the TLS 1.2 test reads
          // a flight of several messages this way.
          pending_.erase(pending_.begin(), pending_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
          return message;
        }
      }
      Bytes header, payload;
      if (!connection_.read_exact(5, header, kReadTimeoutMs)) {
        ADD_FAILURE() << "no record from the server";
        return {};
      }
      std::size_t length = (header[3] << 8) | header[4];
      if (!connection_.read_exact(length, payload, kReadTimeoutMs)) {
        ADD_FAILURE() << "record cut short";
        return {};
      }
      if (header[0] == code_of(ContentType::Alert)) {
        auto alert = message_payload_decode(ContentType::Alert, ProtocolVersion::Tls12, payload);
        ADD_FAILURE() << "server sent an alert: "
                      << (alert ? debug_name(std::get<AlertMessagePayload>(*alert).description) : "undecodable");
        return {};
      }
      // Application-data records, which carry TLS 1.3's encrypted handshake, are dropped as well.
      // After a TLS 1.3 ServerHello this reader therefore finds nothing more to return and ends in
      // a failure.
      if (header[0] != code_of(ContentType::Handshake)) continue;  // e.g. a compatibility ChangeCipherSpec
      pending_.insert(pending_.end(), payload.begin(), payload.end());
    }
  }

 private:
  // Borrowed, so the connection must outlive the reader.
  LoopbackConnection& connection_;
  Bytes pending_;
};

// One s_server and one connection to it, per test.
class OpensslPeer : public ::testing::Test {
 protected:
  // Starts the server and connects; false (with a failure) when either fails.
  bool start(const std::vector<std::string>& args) {
    // Both steps write to the same error text, and a failed server start leaves connection_ null,
    // so one check covers both. ADD_FAILURE does not end the test; callers have to assert on the
    // result before they use send() or next(), which dereference these members unchecked.
    std::string error;
    server_ = OpensslServer::start(args, &error);
    if (server_) connection_ = LoopbackConnection::connect(server_->port(), &error);
    if (!connection_) ADD_FAILURE() << error;
    if (connection_) reader_ = std::make_unique<HandshakeReader>(*connection_);
    return connection_ != nullptr;
  }
  bool send(const ClientHelloPayload& hello) { return connection_->send_all(as_record(HandshakeMessagePayload{hello})); }
  // The server's next handshake message; empty (with a failure) when none came.
  Bytes next() {
    auto message = reader_->next();
    if (message.empty()) ADD_FAILURE() << server_->log();
    return message;
  }

 private:
  // Members are destroyed in reverse order: the reader goes before the connection it refers to,
  // and the connection before the server it talks to.
  std::unique_ptr<OpensslServer> server_;
  std::unique_ptr<LoopbackConnection> connection_;
  std::unique_ptr<HandshakeReader> reader_;
};

// Decodes the answer and checks that the server echoed what TLS 1.3 needs.
template <class T>
T decode_as(const Bytes& message, ProtocolVersion version) {
  // Failures are recorded without stopping the test, and a default T is returned, so checks after
  // a failed decode also run and may report follow-on errors.
  auto decoded = handshake_message_decode(message, version);
  if (!decoded) {
    ADD_FAILURE() << decoded.error().debug_text();
    return T{};
  }
  // A HelloRetryRequest has the same type byte as a ServerHello on the wire, so the decoded
  // alternative is what tells them apart; an unexpected retry ends here.
  if (!std::holds_alternative<T>(decoded->body)) {
    ADD_FAILURE() << "got " << debug_name(decoded->type());
    return T{};
  }
  return std::get<T>(decoded->body);
}

TEST_F(OpensslPeer, Tls13ServerAcceptsOurClientHello) {
  ASSERT_TRUE(start({"-alpn", "h2,http/1.1"}));
  auto hello = our_client_hello(true);
  ASSERT_TRUE(send(hello));
  auto answer = next();
  ASSERT_FALSE(answer.empty());
  auto server = decode_as<ServerHelloPayload>(answer, ProtocolVersion::Tls12);
  // A TLS 1.3 server still writes 1.2 in the old version field; the version really chosen is in
  // supported_versions, checked below.
  EXPECT_EQ(server.legacy_version, ProtocolVersion::Tls12);
  EXPECT_EQ(server.session_id, hello.session_id);
  EXPECT_EQ(server.cipher_suite, CipherSuite::TLS13_AES_256_GCM_SHA384);
  EXPECT_EQ(server.extensions->supported_versions, ProtocolVersion::Tls13);
  ASSERT_TRUE(server.extensions->key_share);
  EXPECT_EQ(server.extensions->key_share->group, NamedGroup::X25519);
  EXPECT_EQ(server.extensions->key_share->payload.size(), 32u);
  EXPECT_TRUE(server.extensions->unknown_extensions.empty());
}

TEST_F(OpensslPeer, Tls12ServerAcknowledgesOurExtensions) {
  ASSERT_TRUE(start({"-alpn", "h2,http/1.1", "-tls1_2"}));
  auto hello = our_client_hello(false);
  ASSERT_TRUE(send(hello));
  auto answer = next();
  ASSERT_FALSE(answer.empty());
  auto server = decode_as<ServerHelloPayload>(answer, ProtocolVersion::Tls12);
  EXPECT_EQ(server.legacy_version, ProtocolVersion::Tls12);
  EXPECT_EQ(server.cipher_suite, CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384);
  const auto& ext = *server.extensions;
  EXPECT_EQ(ext.alpn_protocols, base::to_bytes("h2"));
  EXPECT_TRUE(ext.extended_master_secret);
  EXPECT_TRUE(ext.session_ticket);
  // The TLS_EMPTY_RENEGOTIATION_INFO_SCSV entry in our suite list is what the server answers here;
  // on a first handshake the extension's content is empty.
  EXPECT_EQ(ext.renegotiation_info, Bytes{});
  EXPECT_EQ(ext.ec_point_formats, true);
  EXPECT_FALSE(ext.supported_versions);

  // The rest of the server's flight, in the clear.
  auto certificate = decode_as<Tls12CertificateBody>(next(), ProtocolVersion::Tls12);
  EXPECT_EQ(certificate.chain.size(), 1u);
  // Each next() consumes one message, so these calls must keep the order of the flight. The hello
  // asks for OCSP status, yet the test expects no CertificateStatus between the certificate and
  // this message.
  auto kx = decode_as<ServerKeyExchangeBody>(next(), ProtocolVersion::Tls12);
  const auto& kept = std::get<Bytes>(kx.value);
  // The reader runs over bytes held inside kx, so kx has to stay alive until the last read. The
  // parameters come first and the signature after them, as on the wire; any_left() below then
  // proves that both together use up the body.
  ByteReader r(kept);
  auto params = server_ecdh_params_read(r);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->named_group, NamedGroup::X25519);
  auto signature = digitally_signed_read(r);
  ASSERT_TRUE(signature);
  // Signed with a scheme we offered that fits its ECDSA key.
  const auto& offered = *hello.extensions->signature_algorithms;
  EXPECT_NE(std::find(offered.begin(), offered.end(), signature->scheme), offered.end());
  EXPECT_EQ(signature_algorithm_of(signature->scheme).kind, SignatureAlgorithm::Kind::ECDSA);
  EXPECT_FALSE(r.any_left());
  decode_as<ServerHelloDoneBody>(next(), ProtocolVersion::Tls12);
}

TEST_F(OpensslPeer, RetryForcedByTheGroupListThenAccepted) {
  // The server accepts P-256 alone while our only key share is X25519. P-256 is in our group list,
  // so the server can ask for it instead of failing the handshake.
  ASSERT_TRUE(start({"-groups", "P-256"}));
  auto hello = our_client_hello(true);
  ASSERT_TRUE(send(hello));
  auto answer = next();
  ASSERT_FALSE(answer.empty());
  auto retry = decode_as<HelloRetryRequestPayload>(answer, ProtocolVersion::Tls12);
  EXPECT_EQ(retry.extensions.key_share, NamedGroup::secp256r1);
  EXPECT_EQ(retry.extensions.supported_versions, ProtocolVersion::Tls13);
  EXPECT_EQ(retry.session_id, hello.session_id);
  Bytes again;
  handshake_message_encode(HandshakeMessagePayload{retry}, again);
  EXPECT_EQ(again, answer);  // reproduced byte for byte

  // The second hello: same random, same session id, the asked-for group.
  auto second = hello;
  // The X25519 share is replaced, not kept beside the new one: after a retry the hello may carry
  // only a share of the requested group.
  second.extensions->key_share =
      std::vector<KeyShareEntry>{{NamedGroup::secp256r1, key_share_for(NamedGroup::secp256r1)}};
  // A cookie is optional in a retry, but once sent it has to come back unchanged in the second
  // hello.
  if (retry.extensions.cookie) second.extensions->cookie = retry.extensions.cookie;
  ASSERT_TRUE(send(second));
  auto final_answer = next();
  ASSERT_FALSE(final_answer.empty());
  auto server = decode_as<ServerHelloPayload>(final_answer, ProtocolVersion::Tls12);
  // The suite named in the retry is binding: the ServerHello that follows may not switch to
  // another.
  EXPECT_EQ(server.cipher_suite, retry.cipher_suite);
  ASSERT_TRUE(server.extensions->key_share);
  EXPECT_EQ(server.extensions->key_share->group, NamedGroup::secp256r1);
  EXPECT_EQ(server.extensions->key_share->payload.size(), 65u);
}

}  // namespace
}  // namespace zelmio::tls::msgs
