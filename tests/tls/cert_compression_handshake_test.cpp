// A server certificate that arrives compressed (RFC 8879), from the
// test-only server built from the library's encoders: accepted in each
// algorithm we offer, refused when it was not offered, is too large, lies
// about its length or holds no certificate list.

#include <gtest/gtest.h>

#include <functional>

#include "tests/tls/fake_server.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/client/client_conn.h"
#include "tls/crypto/cert_compression.h"

namespace zelmio::tests {
namespace {

namespace msgs = tls::msgs;
using tls::AlertDescription;
using tls::PeerMisbehaved;
using tls::TlsError;
using Alg = tls::CertificateCompressionAlgorithm;
using Server = FakeTls13Server;

// The Certificate body the server would send plain.
base::Bytes certificate_body(const Server& s) {
  // Builds the message without sending it, then encodes its body alone: the context with a
  // one-byte length, then the entry list. The handshake header is left out, since compression
  // covers only the body.
  auto message = s.certificate();
  const auto& cert = std::get<msgs::Tls13CertificatePayload>(message.body);
  base::Bytes body;
  msgs::payload_u8_encode(cert.context, body);
  msgs::certificate_entries_encode(cert.entries, body);
  return body;
}

std::shared_ptr<const tls::CertCompressor> compressor_for(Alg alg) {
  switch (alg) {
    case Alg::Zlib: return tls::zlib_compressor();
    case Alg::Brotli: return tls::brotli_compressor();
    default: return tls::zstd_compressor();
  }
}

// The announced length is passed separately from the bytes so that a test can make the two
// disagree.
msgs::HandshakeMessagePayload compressed(Alg alg, std::uint32_t announced, base::Bytes bytes) {
  return hs(msgs::CompressedCertBody{alg, announced, msgs::PayloadBytes(std::move(bytes))});
}

// One handshake in progress. conn stays null when the setup failed, so tests assert it before
// touching server.
struct Run {
  std::unique_ptr<tls::ClientConnection> conn;
  std::unique_ptr<Server> server;
};

// A client offering the given decompressors, past the server's
// EncryptedExtensions.
Run start(std::vector<std::shared_ptr<const tls::CertDecompressor>> decompressors) {
  Run r;
  auto config = pinned_config(shared_server_identity().cert_der);
  if (!config) return r;
  config->certificate_decompressors = std::move(decompressors);
  auto conn = tls::client_connection_new_with_session_id(config, localhost_name(), msgs::alpn_extension_input({}),
                                                         std::nullopt);
  if (!conn) return r;
  r.conn = std::move(*conn);
  // The server needs the ClientHello before it can answer, so the client's first output is drained
  // into it here.
  r.server = std::make_unique<Server>(shared_server_identity());
  if (!r.server->read_client_hello(drain_output(*r.conn))) return {};
  r.server->send_plain(hs(r.server->server_hello()));
  r.server->send_ccs();
  // ServerHello has to leave in plain text, and the handshake keys depend on it, so the switch
  // comes after it and before the first encrypted message.
  r.server->enter_handshake_keys();
  r.server->send_encrypted(r.server->encrypted_extensions());
  // Nothing has been fed to the client yet. The server's messages wait in its output until the
  // test adds its own and calls take_output, so the client gets them all together.
  return r;
}

std::vector<std::shared_ptr<const tls::CertDecompressor>> all_three() {
  return {tls::zlib_decompressor(), tls::brotli_decompressor(), tls::zstd_decompressor()};
}

TEST(CompressedServerCertificate, OfferedInOrderAndAcceptedInEachAlgorithm) {
  for (Alg alg : {Alg::Zlib, Alg::Brotli, Alg::Zstd}) {
    auto r = start(all_three());
    ASSERT_TRUE(r.conn);
    // The extension lists the algorithms in the order of the configured decompressors.
    EXPECT_EQ(r.server->client_hello().extensions->compress_certificate,
              (std::vector<Alg>{Alg::Zlib, Alg::Brotli, Alg::Zstd}));
    base::Bytes body = certificate_body(*r.server);
    auto bytes = compressor_for(alg)->compress(body, tls::CertCompressor::Level::Interactive);
    ASSERT_TRUE(bytes);
    r.server->send_encrypted(compressed(alg, static_cast<std::uint32_t>(body.size()), *bytes));
    // The signature covers the handshake so far, so CertificateVerify is made only after the
    // compressed certificate has been sent, and Finished after that.
    r.server->send_encrypted(r.server->certificate_verify());
    r.server->send_encrypted(r.server->finished());
    auto error = feed(*r.conn, r.server->take_output());
    ASSERT_FALSE(error) << error->display();
    EXPECT_FALSE(r.conn->is_handshaking());
    ASSERT_TRUE(r.conn->common().peer_certificates);
    EXPECT_EQ(r.conn->common().peer_certificates->front(), shared_server_identity().cert_der);
  }
}

TEST(CompressedServerCertificate, NotOfferedWithoutDecompressors) {
  auto r = start({});
  ASSERT_TRUE(r.conn);
  // With no decompressors the extension is absent altogether, not sent as an empty list.
  EXPECT_FALSE(r.server->client_hello().extensions->compress_certificate);
}

// Our own certificate, compressed in the algorithm the server's
// CertificateRequest asks for, and taken from the cache the second time.
TEST(CompressedClientCertificate, SentInTheRequestedAlgorithmAndCached) {
  auto config = pinned_config(shared_server_identity().cert_der);
  ASSERT_TRUE(config);
  auto certified = std::make_shared<tls::CertifiedKey>();
  // The server's identity doubles as the client's, which saves a second key and certificate.
  certified->cert = {shared_server_identity().cert_der};
  certified->key = shared_server_identity().key;
  config->client_cert_resolver = std::make_shared<tls::SingleCertAndKey>(certified);
  config->certificate_compressors = {tls::zlib_compressor(), tls::zstd_compressor()};
  // Both rounds share one config, because the compression cache belongs to it; the connection and
  // the server are new each time.
  for (int round = 0; round < 2; ++round) {
    auto conn = tls::client_connection_new_with_session_id(config, localhost_name(), msgs::alpn_extension_input({}),
                                                           std::nullopt);
    ASSERT_TRUE(conn);
    Server server(shared_server_identity());
    ASSERT_TRUE(server.read_client_hello(drain_output(**conn)));
    server.send_plain(hs(server.server_hello()));
    server.send_ccs();
    server.enter_handshake_keys();
    server.send_encrypted(server.encrypted_extensions());
    msgs::Tls13CertificateRequestPayload cr;
    // TLS 1.3 requires this extension in every CertificateRequest.
    cr.extensions.signature_algorithms = std::vector{tls::SignatureScheme::ECDSA_NISTP256_SHA256};
    // We can compress with zlib and zstd, the server names brotli and zstd, so zstd is the only
    // common choice.
    cr.extensions.compress_certificate = std::vector{Alg::Brotli, Alg::Zstd};
    server.send_encrypted(hs(cr));
    server.send_encrypted(server.certificate());
    server.send_encrypted(server.certificate_verify());
    server.send_encrypted(server.finished());
    auto error = feed(**conn, server.take_output());
    ASSERT_FALSE(error) << error->display();

    base::Bytes flight = server.client_handshake_bytes(drain_output(**conn));
    ASSERT_FALSE(flight.empty());
    // Cuts the first message off the client's flight. A handshake header is one type byte and a
    // three-byte big-endian length: length bytes 00 01 2c mean 300, so the first 304 bytes are
    // taken and the messages behind them left out.
    auto first = msgs::handshake_message_decode(base::ByteView(flight).first(4 + (flight[1] << 16 | flight[2] << 8 | flight[3])),
                                                tls::ProtocolVersion::Tls13);
    ASSERT_TRUE(first);
    const auto* body = std::get_if<msgs::CompressedCertBody>(&first->body);
    ASSERT_NE(body, nullptr) << "a plain Certificate was sent";
    EXPECT_EQ(body->algorithm, Alg::Zstd) << "the first of ours the server named";
    // The output buffer gets the announced length before decompression fills it.
    base::Bytes plain(body->uncompressed_length);
    ASSERT_TRUE(tls::zstd_decompressor()->decompress(body->compressed.bytes(), plain));
    msgs::ByteReader reader(plain);
    auto entries = msgs::certificate_entries_decode(reader);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->entries.size(), 1u);
    EXPECT_EQ(entries->entries[0].cert.to_vec(), shared_server_identity().cert_der);
    // Still one entry after the second round, so the repeated certificate did not add another.
    EXPECT_EQ(config->compression_cache->size(), 1u) << "round " << round;
  }
}

struct Refusal {
  // Receives the genuine certificate body and returns the message to send, so each case spoils
  // only what it is about.
  const char* name;
  // Offered: zlib only.
  std::function<msgs::HandshakeMessagePayload(base::ByteView body)> message;
  TlsError error;
};

class CompressedCertificateRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CompressedCertificateRefusal, EndsWithBadCertificate) {
  const Refusal& c = GetParam();
  auto r = start({tls::zlib_decompressor()});
  ASSERT_TRUE(r.conn);
  // No CertificateVerify or Finished follows, so the error has to come from the certificate
  // message itself.
  r.server->send_encrypted(c.message(certificate_body(*r.server)));
  auto error = feed(*r.conn, r.server->take_output());
  ASSERT_TRUE(error) << "accepted";
  EXPECT_EQ(*error, c.error) << error->display();
  // The local errors differ from case to case, but the alert the server sees is the same for all
  // of them.
  EXPECT_EQ(r.server->client_alert(drain_output(*r.conn)), AlertDescription::BadCertificate);
}

base::Bytes zlib(base::ByteView body) {
  return *tls::zlib_compressor()->compress(body, tls::CertCompressor::Level::Interactive);
}
std::uint32_t size_of(base::ByteView b) { return static_cast<std::uint32_t>(b.size()); }

// The three cases with a wrong announced length carry the same valid zlib data. For a 500-byte
// body they announce 501, 499 and 65537; the last expects MessageTooLarge, not
// InvalidCertCompression, which tells the size limit apart from a mere mismatch.
INSTANTIATE_TEST_SUITE_P(
    Server, CompressedCertificateRefusal,
    ::testing::Values(
        Refusal{"UnofferedAlgorithm",
                [](base::ByteView body) {
                  // Valid zstd data with the true length, leaving the missing offer as the only
                  // ground for refusal.
                  return compressed(Alg::Zstd, size_of(body),
                                    *tls::zstd_compressor()->compress(body, tls::CertCompressor::Level::Interactive));
                },
                misbehaved(PeerMisbehaved::SelectedUnofferedCertCompression)},
        Refusal{"AnnouncedLengthTooLong",
                [](base::ByteView body) { return compressed(Alg::Zlib, size_of(body) + 1, zlib(body)); },
                misbehaved(PeerMisbehaved::InvalidCertCompression)},
        Refusal{"AnnouncedLengthTooShort",
                [](base::ByteView body) { return compressed(Alg::Zlib, size_of(body) - 1, zlib(body)); },
                misbehaved(PeerMisbehaved::InvalidCertCompression)},
        Refusal{"AnnouncedAboveTheLimit",
                [](base::ByteView body) { return compressed(Alg::Zlib, 65537, zlib(body)); },
                invalid(tls::InvalidMessageKind::MessageTooLarge)},
        Refusal{"NotZlibAtAll",
                [](base::ByteView body) { return compressed(Alg::Zlib, size_of(body), base::Bytes(body.begin(), body.end())); },
                misbehaved(PeerMisbehaved::InvalidCertCompression)},
        Refusal{"DecompressesToNoCertificateList",
                [](base::ByteView) {
                  // Decompresses properly to its six announced bytes, then fails in parsing: the
                  // first 0 is an empty context, 0 0 9 promises a nine-byte list, and only two
                  // bytes follow.
                  base::Bytes junk{0, 0, 0, 9, 1, 2};
                  return compressed(Alg::Zlib, size_of(junk), zlib(junk));
                },
                invalid(tls::InvalidMessageKind::MessageTooShort)},
        Refusal{"TrailingBytesAfterTheList",
                [](base::ByteView body) {
                  base::Bytes longer(body.begin(), body.end());
                  // The extra byte is counted in the announced length, so decompression succeeds
                  // and the list parses; the leftover 0 behind it is what gets refused.
                  longer.push_back(0);
                  return compressed(Alg::Zlib, size_of(longer), zlib(longer));
                },
                TlsError::invalid_message(tls::InvalidMessage::trailing_data("Certificate"))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelmio::tests
