// The TLS 1.2 handshake against the scripted server built from the
// library's encoders: every refusal with the error the connection keeps and
// the alert it sends; the client's flight with and without a client
// certificate; what is stored for resumption; an abbreviated handshake and
// a resumed session whose keys fail; renegotiation requests and the
// established connection's exporter, its keys handed out and the
// connection handed over.

#include <gtest/gtest.h>

#include <functional>

#include "tests/tls/extracted_keys.h"
#include "tests/tls/fake_tls12_server.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/client/client_conn.h"
#include "tls/client/hs.h"
#include "tls/crypto/test_support.h"

namespace zelmio::tests {
namespace {

namespace msgs = tls::msgs;
using tls::AlertDescription;
using tls::ContentType;
using tls::HandshakeType;
using tls::NamedGroup;
using tls::PeerMisbehaved;
using tls::TlsError;
using Server = FakeTls12Server;

// One identity serves both ends: the scripted server presents and signs with it, and config_for()
// pins its certificate. With two different ones every handshake here would stop at the
// certificate.
const ServerIdentity& identity() { return shared_server_identity(); }

// Written over the last eight bytes of the server random, the place TLS 1.3 reserves for a
// server's sign that it negotiated an older version although it knows 1.3.
constexpr std::array<std::uint8_t, 8> kDowngrade = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};

// A configuration pinned to the scripted server's certificate; TLS 1.3 is
// off unless asked for, so the hello has no compatibility session id.
std::shared_ptr<tls::ClientConfig> config_for(bool tls13 = false) {
  auto config = pinned_config(identity().cert_der);
  // A null configuration is passed on as it is, so a caller that edits the result has to check it
  // first.
  if (config) config->enabled_versions.tls13 = tls13;
  return config;
}

// The two ends of one connection. Nothing moves between them by itself: each test carries bytes
// across with take_output() and feed() one way and drain_output() the other.
struct Exchange {
  std::unique_ptr<tls::ClientConnection> conn;
  Server server{identity()};
};

// Starts a client and lets the server read its hello; nullopt when either step fails. The
// configuration is shared, not copied, so two connections opened with the same one also share its
// session store, which the resumption tests depend on.
std::optional<Exchange> open(std::shared_ptr<const tls::ClientConfig> config,
                             tls::CipherSuite suite = tls::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256) {
  auto conn = tls::client_connection_new(std::move(config), localhost_name());
  if (!conn) return std::nullopt;
  Exchange x{std::move(*conn), Server(identity(), suite)};
  // The hello is read before any script runs because scripts take the client's session id and
  // random from it.
  if (!x.server.read_client_hello(drain_output(*x.conn))) return std::nullopt;
  return x;
}

// The server's whole first flight, our answer read back and the keys made:
// what a test edits next is the server's CCS and Finished.
bool through_client_flight(Exchange& x, const msgs::ServerHelloPayload& hello) {
  x.server.send_server_hello(hello);
  x.server.send_server_flight();
  // feed() gives back the client's error, if there is one, so a value here means the server's
  // flight was refused.
  if (auto e = feed(*x.conn, x.server.take_output())) return false;
  return x.server.read_client_flight(drain_output(*x.conn));
}

// Runs a full handshake to its end. True needs both that the client raised no error on the last
// flight and that it no longer counts itself as handshaking.
bool complete(Exchange& x, const msgs::ServerHelloPayload& hello) {
  if (!through_client_flight(x, hello)) return false;
  // A hello that announces a ticket makes the client wait for one before the CCS, so the ticket
  // has to go out first, still in plaintext. The bytes 1, 2, 3 are what the abbreviated handshake
  // test later finds in the store.
  if (hello.extensions->session_ticket) {
    x.server.send_plain(hs(msgs::Tls12NewSessionTicketPayload{3600, std::make_shared<base::Bytes>(base::Bytes{1, 2, 3})}));
  }
  // The CCS comes first because it switches the client to the new read keys; the encrypted
  // Finished could not be opened without it.
  x.server.send_ccs();
  x.server.send_encrypted(x.server.finished());
  return !feed(*x.conn, x.server.take_output()) && !x.conn->is_handshaking();
}

// ---- refusals ------------------------------------------------------------------------

struct Refusal {
  // One row of the refusal tables. The script queues what the server says, and may run part of the
  // handshake itself; error and alert are what the client must then keep and send. An alert of
  // nullopt means that the server must find none in the client's output, not that the alert goes
  // unchecked.
  const char* name;
  std::function<void(Exchange&)> script;
  TlsError error;
  std::optional<AlertDescription> alert;
  bool tls13 = false;
  bool require_ems = false;
};

class Tls12Refusal : public ::testing::TestWithParam<Refusal> {};

// The script's last output is fed here, not in the script, so the error seen is the one caused by
// the final messages. Earlier flights that must succeed are fed inside through_client_flight().
TEST_P(Tls12Refusal, KeepsTheErrorAndSendsTheAlert) {
  const Refusal& c = GetParam();
  auto config = config_for(c.tls13);
  ASSERT_TRUE(config);
  config->require_extended_master_secret = c.require_ems;
  auto x = open(config);
  ASSERT_TRUE(x);
  // A failed ASSERT inside a script returns from the script alone; the checks below still run and
  // may report follow-on failures.
  c.script(*x);
  auto error = feed(*x->conn, x->server.take_output());
  ASSERT_TRUE(error) << "the connection accepted it";
  EXPECT_EQ(*error, c.error) << error->display();
  EXPECT_EQ(x->server.client_alert(drain_output(*x->conn)), c.alert);
  // With no new input the connection must report the same error again: a refusal is final, not a
  // one-time result.
  auto again = x->conn->process_new_packets();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), c.error);
}

const auto kIllegal = AlertDescription::IllegalParameter;
const auto kUnexpected = AlertDescription::UnexpectedMessage;
const auto kDecode = AlertDescription::DecodeError;

// A flight up to the ServerKeyExchange, which the test supplies.
void hello_and_certificate(Exchange& x) {
  x.server.send_server_hello(x.server.server_hello());
  x.server.send_plain(x.server.certificate());
}

// Builds the unsigned part of a ServerKeyExchange: curve type, two-byte group, then the point
// behind its one-byte length. Curve type 3 with an empty point gives 03 00 1d 00; a 32-byte point
// gives 36 bytes.
base::Bytes ecdhe_params(std::uint8_t curve_type, base::ByteView point) {
  base::Bytes out{curve_type, 0x00, 0x1d};
  msgs::payload_u8_encode(point, out);
  return out;
}

// Sends the given bytes as the server's Finished under the right keys, so the record opens and
// only the body can be at fault. It returns void because ASSERT_TRUE needs that.
void send_finished_body(Exchange& x, base::Bytes verify_data) {
  ASSERT_TRUE(through_client_flight(x, x.server.server_hello()));
  x.server.send_ccs();
  x.server.send_encrypted(hs(msgs::FinishedBody{msgs::PayloadBytes(std::move(verify_data))}));
}

// The correct verify_data for this handshake. The client's flight must have been read before,
// since the value depends on the master secret and on the messages exchanged so far.
base::Bytes good_finished(Exchange& x) {
  return std::get<msgs::FinishedBody>(x.server.finished().body).verify_data.to_vec();
}

// The row's name becomes the end of the test's name, so names must be unique within a suite and
// hold nothing but letters and digits. The two optional flags at a row's end are tls13 and
// require_ems, in that order.
INSTANTIATE_TEST_SUITE_P(
    ServerHello, Tls12Refusal,
    ::testing::Values(
        Refusal{"DowngradeMarkWhileOfferingTls13",
                [](Exchange& x) {
                  auto sh = x.server.server_hello();
                  // The random is 32 bytes, so the mark lands on bytes 24 to 31. The row's final
                  // true makes the client offer TLS 1.3; the mark tells of a downgrade only to a
                  // client that did so.
                  std::copy(kDowngrade.begin(), kDowngrade.end(), sh.random.bytes.end() - 8);
                  x.server.send_server_hello(sh);
                },
                misbehaved(PeerMisbehaved::AttemptedDowngradeToTls12WhenTls13IsSupported), kIllegal, true},
        Refusal{"EchoedCompatibilitySessionId",
                [](Exchange& x) {
                  auto sh = x.server.server_hello();
                  // With TLS 1.3 offered, the hello carries a made-up session id that stands for
                  // no stored session. A TLS 1.2 server that echoes it claims to resume something
                  // that does not exist.
                  sh.session_id = x.server.client_hello().session_id;
                  x.server.send_server_hello(sh);
                },
                misbehaved(PeerMisbehaved::ServerEchoedCompatibilitySessionId), kIllegal, true},
        Refusal{"ExtendedMasterSecretRequired",
                [](Exchange& x) {
                  auto sh = x.server.server_hello();
                  // The final flags of this row leave TLS 1.3 off and require the extension, so
                  // the missing answer alone ends the handshake. With the default configuration
                  // its absence is not what this row tests.
                  sh.extensions->extended_master_secret = false;
                  x.server.send_server_hello(sh);
                },
                TlsError::peer_incompatible(tls::PeerIncompatible::Kind::ExtendedMasterSecretExtensionRequired),
                AlertDescription::HandshakeFailure, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ServerFlight, Tls12Refusal,
    ::testing::Values(
        Refusal{"HelloDoneInsteadOfCertificate",
                [](Exchange& x) {
                  x.server.send_server_hello(x.server.server_hello());
                  // Skips straight to the end of the flight. The expected error names first what
                  // the client was waiting for, then what arrived.
                  x.server.send_plain(Server::server_hello_done());
                },
                inappropriate({HandshakeType::Certificate}, HandshakeType::ServerHelloDone), kUnexpected},
        Refusal{"CertificateStatusNotAnnounced",
                [](Exchange& x) {
                  hello_and_certificate(x);
                  // The server hello did not announce a stapled status, so after the certificate
                  // the client waits for the key exchange and for nothing else.
                  x.server.send_plain(hs(msgs::CertificateStatusBody{tls::CertificateStatusType::OCSP,
                                                                     msgs::PayloadBytes(base::Bytes{1, 2})}));
                },
                inappropriate({HandshakeType::ServerKeyExchange}, HandshakeType::CertificateStatus), kUnexpected},
        Refusal{"ExplicitPrimeCurve",
                [](Exchange& x) {
                  hello_and_certificate(x);
                  // Curve type 1 stands for explicitly given prime-curve parameters, where type 3
                  // names a group. The client reports a key exchange it could not parse, hence the
                  // decode alert and not an illegal parameter.
                  x.server.send_plain(Server::raw_server_key_exchange(ecdhe_params(1, base::Bytes(32, 9))));
                },
                invalid(tls::InvalidMessageKind::MissingKeyExchange), kDecode},
        Refusal{"EmptyPoint",
                [](Exchange& x) {
                  hello_and_certificate(x);
                  auto body = ecdhe_params(3, {});
                  // A signature follows the empty point so that the message does not simply end
                  // early. Its single byte need not verify, because the refusal is a parsing error
                  // that comes before signatures matter.
                  msgs::digitally_signed_encode({tls::SignatureScheme::ECDSA_NISTP256_SHA256, {1}}, body);
                  x.server.send_plain(Server::raw_server_key_exchange(body));
                },
                invalid(tls::InvalidMessageKind::MissingKeyExchange), kDecode},
        Refusal{"BytesAfterTheSignature",
                [](Exchange& x) {
                  hello_and_certificate(x);
                  auto ske = x.server.server_key_exchange();
                  auto body = std::get<base::Bytes>(std::get<msgs::ServerKeyExchangeBody>(ske.body).value);
                  // The body is a properly signed one with a single zero byte added. It shows that
                  // the parser insists on consuming the whole message and does not ignore what is
                  // left over.
                  body.push_back(0);
                  x.server.send_plain(Server::raw_server_key_exchange(body));
                },
                invalid(tls::InvalidMessageKind::MissingKeyExchange), kDecode},
        Refusal{"EmptyCertificateList",
                [](Exchange& x) {
                  x.server.send_server_hello(x.server.server_hello());
                  // A list with no entries is well formed as a message, so the error is about
                  // missing certificates and not about decoding. The rest of the flight follows to
                  // let the client get as far as judging the server.
                  x.server.send_plain(hs(msgs::Tls12CertificateBody{}));
                  x.server.send_plain(x.server.server_key_exchange());
                  x.server.send_plain(Server::server_hello_done());
                },
                TlsError(TlsError::Kind::NoCertificatesPresented), std::nullopt},
        Refusal{"RsaSchemeInAnEcdsaSuite",
                [](Exchange& x) {
                  hello_and_certificate(x);
                  // The suite calls for an ECDSA signature, but the key exchange names an RSA
                  // scheme. The flight is completed because the client may check the signature
                  // only after ServerHelloDone.
                  x.server.send_plain(x.server.server_key_exchange(NamedGroup::X25519, tls::SignatureScheme::RSA_PSS_SHA256));
                  x.server.send_plain(Server::server_hello_done());
                },
                misbehaved(PeerMisbehaved::SignedKxWithWrongAlgorithm), std::nullopt},
        Refusal{"CurveWeDoNotHave",
                [](Exchange& x) {
                  hello_and_certificate(x);
                  // The group is a real one, but the client did not offer it, so the error speaks
                  // of an unoffered group and the alert is an illegal parameter.
                  x.server.send_plain(x.server.server_key_exchange(NamedGroup::secp521r1));
                  x.server.send_plain(Server::server_hello_done());
                },
                misbehaved(PeerMisbehaved::SelectedUnofferedKxGroup), kIllegal},
        Refusal{"HelloDoneWithAFragmentBehind",
                [](Exchange& x) {
                  hello_and_certificate(x);
                  x.server.send_plain(x.server.server_key_exchange());
                  // One handshake record (type 22, version 3.3) with a 6-byte payload. 14 0 0 0 is
                  // a whole ServerHelloDone with an empty body; 8 0 is the start of another
                  // message whose 4-byte header is cut short. Keys would change after the first
                  // message while half of the second is still waiting, which the client must not
                  // allow.
                  base::Bytes record{22, 3, 3, 0, 6, 14, 0, 0, 0, 8, 0};
                  x.server.send_raw(record);
                },
                misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment), kUnexpected}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    TicketsAndFinished, Tls12Refusal,
    ::testing::Values(
        Refusal{"AnnouncedTicketMissing",
                [](Exchange& x) {
                  auto sh = x.server.server_hello();
                  // The announcement moves the client into a state where a handshake message, the
                  // ticket, has to come next, so a CCS in its place is out of order.
                  sh.extensions->session_ticket = true;
                  ASSERT_TRUE(through_client_flight(x, sh));
                  x.server.send_ccs();
                },
                TlsError::inappropriate_message({ContentType::Handshake}, ContentType::ChangeCipherSpec), kUnexpected},
        Refusal{"TicketNotAnnounced",
                [](Exchange& x) {
                  ASSERT_TRUE(through_client_flight(x, x.server.server_hello()));
                  // The opposite case: without an announcement the CCS is next, and a ticket is
                  // refused by its content type, whatever its lifetime or contents.
                  x.server.send_plain(hs(msgs::Tls12NewSessionTicketPayload{1, std::make_shared<base::Bytes>()}));
                },
                TlsError::inappropriate_message({ContentType::ChangeCipherSpec}, ContentType::Handshake), kUnexpected},
        Refusal{"FinishedOf11Bytes",
                [](Exchange& x) {
                  // A TLS 1.2 Finished holds 12 bytes, so this row and the next try one byte less
                  // and one more. Both must end as a failed check and not as a decoding error.
                  send_finished_body(x, base::Bytes(11, 0));
                },
                TlsError(TlsError::Kind::DecryptError), AlertDescription::DecryptError},
        Refusal{"FinishedOf13Bytes", [](Exchange& x) { send_finished_body(x, base::Bytes(13, 0)); },
                TlsError(TlsError::Kind::DecryptError), AlertDescription::DecryptError},
        Refusal{"FinishedWithOneBitChanged",
                [](Exchange& x) {
                  ASSERT_TRUE(through_client_flight(x, x.server.server_hello()));
                  x.server.send_ccs();
                  auto body = good_finished(x);
                  // The length stays right and a single bit differs, so nothing but the comparison
                  // of the contents can catch it.
                  body[5] ^= 0x10;
                  x.server.send_encrypted(hs(msgs::FinishedBody{msgs::PayloadBytes(body)}));
                },
                TlsError(TlsError::Kind::DecryptError), AlertDescription::DecryptError},
        Refusal{"HandshakeMessageAfterTheHandshake",
                [](Exchange& x) {
                  ASSERT_TRUE(complete(x, x.server.server_hello()));
                  // The record is encrypted with the current keys and opens correctly. It is
                  // refused for its type alone, since the established connection expects
                  // application data here.
                  x.server.send_encrypted(x.server.finished());
                },
                TlsError::inappropriate_message({ContentType::ApplicationData}, ContentType::Handshake), kUnexpected}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what goes well -----------------------------------------------------------------------

TEST(Tls12Handshake, FullHandshakeCarriesDataBothWays) {
  auto x = open(config_for());
  ASSERT_TRUE(x);
  ASSERT_TRUE(complete(*x, x->server.server_hello()));
  // The server asked for no client certificate, so the key exchange stands alone. The list leaves
  // out the CCS and the Finished, which complete the client's flight.
  EXPECT_EQ(x->server.client_flight_types(), (std::vector<HandshakeType>{HandshakeType::ClientKeyExchange}));
  EXPECT_EQ(x->conn->data().handshake_shape, tls::HandshakeShape::Full);
  x->server.send_encrypted_bytes(base::as_bytes("ping"), ContentType::ApplicationData);
  ASSERT_FALSE(feed(*x->conn, x->server.take_output()));
  std::uint8_t buf[16];
  EXPECT_EQ(x->conn->read_plaintext(buf), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");

  // No key update in TLS 1.2; the exporter tells an absent context from an empty one.
  auto update = x->conn->refresh_traffic_keys();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), TlsError(TlsError::Kind::HandshakeNotComplete));
  base::Bytes none(32), empty(32);
  ASSERT_TRUE(x->conn->export_keying_material(none, base::as_bytes("label"), std::nullopt));
  // An empty view is a context of length zero, unlike the nullopt above, and must lead to
  // different key material.
  ASSERT_TRUE(x->conn->export_keying_material(empty, base::as_bytes("label"), base::ByteView{}));
  EXPECT_NE(none, empty);
  // Rebuilds the exporter's seed by hand: client random (32 bytes), server random (32), then the
  // two-byte context length and the context itself. For an empty context that is 66 bytes ending
  // in 0 0; with no context the last two are absent.
  base::Bytes seed(x->server.client_hello().random.bytes.begin(), x->server.client_hello().random.bytes.end());
  // Works because server_hello() gives the same random each time it is called on one server.
  auto sr = x->server.server_hello().random.bytes;
  seed.insert(seed.end(), sr.begin(), sr.end());
  seed.insert(seed.end(), {0, 0});
  // libcrypto's own PRF gives the expected value, so the library is not checked against itself.
  // SHA256 is the hash of the suite that open() uses by default.
  EXPECT_EQ(empty, tls::testing::libcrypto_tls1_prf("SHA256", x->server.master_secret(), base::as_bytes("label"), seed, 32));
}

TEST(Tls12Handshake, ClientFlightAnswersACertificateRequest) {
  tls::testing::ScratchDir dir("zelmio-tls12-client");
  // The client's configuration takes a DER certificate and a PKCS#8 key, so the PEM files that
  // openssl writes are converted before they are read back.
  ASSERT_TRUE(dir.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                      "-subj /CN=client -keyout key.pem -out cert.pem 2>/dev/null && "
                      "openssl x509 -in cert.pem -outform DER -out cert.der && "
                      "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der"));
  auto provider = provider_with_groups({});
  auto stage = tls::client_config_builder_with_provider(provider);
  ASSERT_TRUE(stage);
  // config_for() has no place for a client certificate, so this configuration is built in stages
  // with the same pinning: provider, then verifier, then certificate and key.
  auto verifier = std::make_shared<PinnedLeafVerifier>(identity().cert_der, provider->signature_verification_algorithms);
  auto with_key = tls::with_client_cert(tls::with_custom_verifier(std::move(*stage), verifier), {dir.file("cert.der")},
                                        {tls::PrivateKeyFormat::Pkcs8, base::SecretBytes(dir.file("key.der"))});
  ASSERT_TRUE(with_key) << with_key.error().display();
  auto keyed = std::make_shared<tls::ClientConfig>(std::move(*with_key));
  // Matches what config_for() does by default, so the two cases below differ in the client
  // certificate alone.
  keyed->enabled_versions.tls13 = false;

  msgs::Tls12CertificateRequestPayload request;
  request.certificate_types = {tls::ClientCertificateType::ECDSASign};
  // The client's P-256 key can make the first of these signatures but not the second, so it has
  // one usable scheme to pick.
  request.signature_schemes = {tls::SignatureScheme::ECDSA_NISTP256_SHA256, tls::SignatureScheme::RSA_PSS_SHA256};
  using HT = HandshakeType;
  struct Case {
    const char* name;
    std::shared_ptr<tls::ClientConfig> config;
    std::vector<HT> flight;
  };
  // Asked for a certificate, a client without one still sends a Certificate message, but leaves
  // out CertificateVerify because it has no key to prove. Both flights must lead to a finished
  // handshake.
  for (const Case& c : {Case{"configured", keyed, {HT::Certificate, HT::ClientKeyExchange, HT::CertificateVerify}},
                        Case{"none configured", config_for(), {HT::Certificate, HT::ClientKeyExchange}}}) {
    SCOPED_TRACE(c.name);
    auto x = open(c.config);
    ASSERT_TRUE(x);
    x->server.send_server_hello(x->server.server_hello());
    x->server.send_plain(x->server.certificate());
    x->server.send_plain(x->server.server_key_exchange());
    // The request belongs between the key exchange and ServerHelloDone. The flight is written out
    // here because send_server_flight() takes no extra message to put there.
    x->server.send_plain(hs(request));
    x->server.send_plain(Server::server_hello_done());
    ASSERT_FALSE(feed(*x->conn, x->server.take_output()));
    ASSERT_TRUE(x->server.read_client_flight(drain_output(*x->conn)));
    EXPECT_EQ(x->server.client_flight_types(), c.flight);
    x->server.send_ccs();
    x->server.send_encrypted(x->server.finished());
    ASSERT_FALSE(feed(*x->conn, x->server.take_output()));
    EXPECT_FALSE(x->conn->is_handshaking());
  }
}

// ---- storing and resuming sessions ----------------------------------------------------------

struct StoreCase {
  // What the server gives out and what the client should keep. A ticket_lifetime of nullopt means
  // that no ticket is announced or sent; lifetime_secs is the value expected in the store.
  const char* name;
  base::Bytes session_id;
  std::optional<std::uint32_t> ticket_lifetime;
  bool stored;
  std::uint32_t lifetime_secs;
};

TEST(Tls12Sessions, WhatIsStoredAfterAFullHandshake) {
  // A session can be resumed by id or by ticket, so either one is enough to be stored. A lifetime
  // hint of 1000000 seconds is cut to 604800, which is seven days; 600 is kept as it is; without a
  // ticket the lifetime is 0.
  for (const StoreCase& c : {StoreCase{"id, no ticket", base::Bytes(32, 0x33), std::nullopt, true, 0},
                             StoreCase{"ticket, no id", {}, 1000000, true, 604800},
                             StoreCase{"ticket with a short hint", {}, 600, true, 600},
                             StoreCase{"neither", {}, std::nullopt, false, 0}}) {
    SCOPED_TRACE(c.name);
    auto config = config_for();
    auto x = open(config);
    ASSERT_TRUE(x);
    auto sh = x->server.server_hello();
    sh.session_id = msgs::SessionId(c.session_id);
    // Announcing and sending must go together: either one without the other is refused, as the
    // ticket rows above show.
    sh.extensions->session_ticket = c.ticket_lifetime.has_value();
    ASSERT_TRUE(through_client_flight(*x, sh));
    if (c.ticket_lifetime) {
      x->server.send_plain(hs(msgs::Tls12NewSessionTicketPayload{*c.ticket_lifetime,
                                                                 std::make_shared<base::Bytes>(base::Bytes{7, 7})}));
    }
    x->server.send_ccs();
    x->server.send_encrypted(x->server.finished());
    ASSERT_FALSE(feed(*x->conn, x->server.take_output()));
    auto stored = config->resumption.session_store->session_cache_tls12_session(localhost_name());
    ASSERT_EQ(stored.has_value(), c.stored);
    // Ends the "neither" case, which has no stored session to look into.
    if (!stored) continue;
    EXPECT_EQ(stored->session_id, c.session_id);
    EXPECT_EQ(stored->common.lifetime_secs, c.lifetime_secs);
    // A null ticket and an empty one both count as no ticket.
    EXPECT_EQ(stored->common.ticket && !stored->common.ticket->empty(), c.ticket_lifetime.has_value());
    EXPECT_TRUE(stored->extended_ms);
    ASSERT_TRUE(stored->common.secret);
    auto secret = base::view(*stored->common.secret);
    EXPECT_EQ(base::Bytes(secret.begin(), secret.end()),
              base::Bytes(x->server.master_secret().begin(), x->server.master_secret().end()));
    // An abbreviated handshake carries no certificate, so the chain has to be kept with the
    // session.
    EXPECT_EQ(stored->common.server_cert_chain, std::vector<base::Bytes>{identity().cert_der});
  }
}

TEST(Tls12Sessions, NothingStoredWhenTheClockFailsAndTheConnectionStillWorks) {
  auto config = config_for();
  bool clock_works = true;
  // The lambda holds clock_works by reference, so changing the variable later changes the clock
  // that the running connection reads.
  config->time_source = std::make_shared<tls::DefaultTimeProvider>([&clock_works]() -> std::optional<std::uint64_t> {
    if (!clock_works) return std::nullopt;
    return 1800000000;
  });
  auto x = open(config);
  ASSERT_TRUE(x);
  auto sh = x->server.server_hello();
  // An id makes the session one that would normally be stored, as in the first case of the test
  // before, so an empty store at the end comes from the clock.
  sh.session_id = msgs::SessionId(base::Bytes(16, 1));
  ASSERT_TRUE(through_client_flight(*x, sh));
  // The clock stops after the client has answered the server's flight, so certificate checking had
  // a working clock and storing the session does not.
  clock_works = false;
  x->server.send_ccs();
  x->server.send_encrypted(x->server.finished());
  ASSERT_FALSE(feed(*x->conn, x->server.take_output()));
  EXPECT_FALSE(x->conn->is_handshaking());
  EXPECT_FALSE(config->resumption.session_store->session_cache_tls12_session(localhost_name()));
}

// A first connection stores a session under a session id; the second offers
// it, the server resumes it, and the client's CCS and Finished follow the
// server's checked Finished.
struct Resumed {
  std::shared_ptr<tls::ClientConfig> config;
  // The first connection's master secret, which the server needs to resume the session.
  base::Bytes master;
  // Empty when the set-up failed. ASSERT in a helper stops only the helper, so each test checks
  // this itself before going on.
  std::optional<Exchange> x;
};

void resume_setup(Resumed& r) {
  r.config = config_for();
  auto first = open(r.config);
  ASSERT_TRUE(first);
  auto sh = first->server.server_hello();
  sh.session_id = msgs::SessionId(base::Bytes(32, 0x44));
  // Makes complete() send a ticket as well, so the stored session has both an id and a ticket.
  sh.extensions->session_ticket = true;
  ASSERT_TRUE(complete(*first, sh));
  // Copied out because the first connection and its server go away when this function returns.
  r.master.assign(first->server.master_secret().begin(), first->server.master_secret().end());
  // The same configuration brings the same session store, which is how the second hello comes to
  // offer the first session.
  r.x = open(r.config);
  ASSERT_TRUE(r.x);
  // The stored ticket is offered with a fresh session id for the server to echo.
  const auto& hello = r.x->server.client_hello();
  ASSERT_TRUE(hello.extensions->session_ticket);
  EXPECT_EQ(hello.session_id.size(), 32u);
}

TEST(Tls12Sessions, AbbreviatedHandshakeChecksTheServerFinishedFirst) {
  Resumed r;
  resume_setup(r);
  ASSERT_TRUE(r.x);
  Exchange& x = *r.x;
  auto sh = x.server.server_hello();
  std::fill(sh.random.bytes.begin(), sh.random.bytes.end(), 0x21);
  // Echoing the id that came with the ticket is how a TLS 1.2 server says it accepts the
  // resumption; a different id would start a full handshake.
  sh.session_id = x.server.client_hello().session_id;
  x.server.send_server_hello(sh);
  // Takes the place of the key exchange. It must follow the hello, whose random goes into the
  // record keys, and come before the Finished, which is computed and encrypted with the result.
  x.server.resume(r.master);
  x.server.send_ccs();
  x.server.send_encrypted(x.server.finished());
  // In an abbreviated handshake the server finishes first, so this one delivery takes the client
  // from its hello to an established connection.
  ASSERT_FALSE(feed(*x.conn, x.server.take_output()));
  EXPECT_EQ(x.conn->data().handshake_shape, tls::HandshakeShape::Resumed);
  EXPECT_FALSE(x.conn->is_handshaking());
  // Our CCS and Finished came only now, and the Finished covers the server's.
  ASSERT_TRUE(x.server.read_client_finished(drain_output(*x.conn)));
  // Without a new ticket, the resumed one is stored again with lifetime 0.
  auto stored = r.config->resumption.session_store->session_cache_tls12_session(localhost_name());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->common.ticket, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(stored->common.lifetime_secs, 0u);
}

TEST(Tls12Sessions, ResumedSessionWhoseKeysFailIsForgotten) {
  Resumed r;
  resume_setup(r);
  ASSERT_TRUE(r.x);
  Exchange& x = *r.x;
  auto sh = x.server.server_hello();
  sh.session_id = x.server.client_hello().session_id;
  x.server.send_server_hello(sh);
  // 48 bytes, the right length for a master secret but the wrong value. The record keys come out
  // different, and the server's Finished cannot even be decrypted.
  x.server.resume(base::Bytes(48, 0x99));  // not the session's secret
  x.server.send_ccs();
  x.server.send_encrypted(x.server.finished());
  auto error = feed(*x.conn, x.server.take_output());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TlsError::Kind::DecryptError);
  // The alert tells this failure from a wrong Finished body: the record itself did not open, so it
  // is BadRecordMac, whereas the rows with altered bodies expect DecryptError.
  EXPECT_EQ(x.server.client_alert(drain_output(*x.conn)), AlertDescription::BadRecordMac);
  // Dropping the session keeps the next connection from offering it again and failing in the same
  // way.
  EXPECT_FALSE(r.config->resumption.session_store->session_cache_tls12_session(localhost_name()));
}

TEST(Tls12Sessions, ResumptionWithAnotherSuiteOrEmsIsRefused) {
  for (bool vary_suite : {true, false}) {
    SCOPED_TRACE(vary_suite ? "suite" : "ems");
    Resumed r;
    resume_setup(r);
    ASSERT_TRUE(r.x);
    Exchange& x = *r.x;
    auto sh = x.server.server_hello();
    sh.session_id = x.server.client_hello().session_id;
    // The session was made with the AES-128 suite that open() uses by default, and with the
    // extended master secret. Each pass changes one of the two, and the echoed id still claims
    // resumption.
    if (vary_suite) sh.cipher_suite = tls::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384;
    else sh.extensions->extended_master_secret = false;
    x.server.send_server_hello(sh);
    // The hello is enough to cause the refusal, so no keys are set up and no CCS is sent.
    auto error = feed(*x.conn, x.server.take_output());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, misbehaved(vary_suite ? PeerMisbehaved::ResumptionOfferedWithVariedCipherSuite
                                            : PeerMisbehaved::ResumptionOfferedWithVariedEms));
    EXPECT_EQ(x.server.client_alert(drain_output(*x.conn)), std::nullopt);
  }
}

// ---- after the handshake ------------------------------------------------------------------------

TEST(Tls12Handshake, FirstRenegotiationRequestIsDeclinedTheSecondEndsTheConnection) {
  auto x = open(config_for());
  ASSERT_TRUE(x);
  ASSERT_TRUE(complete(*x, x->server.server_hello()));
  x->server.send_encrypted(hs(msgs::HelloRequestBody{}));
  ASSERT_FALSE(feed(*x->conn, x->server.take_output()));
  // Declining is a warning and not an error: feed() reported nothing above, and the connection
  // stays open for the second request.
  EXPECT_EQ(x->server.client_alert(drain_output(*x->conn)), AlertDescription::NoRenegotiation);
  x->server.send_encrypted(hs(msgs::HelloRequestBody{}));
  auto error = feed(*x->conn, x->server.take_output());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, misbehaved(PeerMisbehaved::TooManyRenegotiationRequests));
}

// ---- keys leaving the connection -------------------------------------------------------

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Returns how many bytes the connection took, with 0 standing for an error. The array has one
// entry because write_plaintext() takes a list of pieces.
std::size_t write_text(tls::ClientConnection& conn, std::string_view text) {
  base::ByteView one[] = {base::as_bytes(text)};
  auto n = conn.write_plaintext(one);
  return n ? *n : 0;
}

TEST(Tls12Secrets, ExtractedKeysOpenTheNextRecordEachWayAtTheGivenSequenceNumbers) {
  // The suites differ in key length, and the ChaCha20 one also builds its nonce differently from
  // AES-GCM in TLS 1.2, so extraction is tried on each.
  for (auto suite : {tls::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                     tls::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                     tls::CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto config = config_for();
    config->allow_secret_extraction = true;
    auto x = open(config, suite);
    ASSERT_TRUE(x);
    ASSERT_TRUE(complete(*x, x->server.server_hello()));
    // One record each way after the Finished messages: both sides are at 2.
    x->server.send_encrypted_bytes(base::as_bytes("ping"), ContentType::ApplicationData);
    // Sequence numbers count records since the CCS in each direction. The server's Finished was 0
    // and "ping" is 1, so 2 comes next; on the client's side the Finished was 0 and "one" is 1.
    ASSERT_FALSE(feed(*x->conn, x->server.take_output()));
    ASSERT_EQ(write_text(*x->conn, "one"), 3u);
    (void)drain_output(*x->conn);

    auto secrets = x->conn->extract_secrets();
    ASSERT_TRUE(secrets) << secrets.error().display();
    EXPECT_EQ(secrets->tx_seq, 2u);
    EXPECT_EQ(secrets->rx_seq, 2u);
    // Written after the extraction, so the connection encrypts it under number 2, the one just
    // handed out.
    ASSERT_EQ(write_text(*x->conn, "two"), 3u);
    auto sent = drain_output(*x->conn);
    EXPECT_EQ(open_with_extracted(secrets->tx, secrets->tx_seq, false, sent), bytes_of("two"));
    // The sequence number is part of what the record is authenticated with, so the right key with
    // a number one too high must fail.
    EXPECT_FALSE(open_with_extracted(secrets->tx, secrets->tx_seq + 1, false, sent));
    x->server.send_encrypted_bytes(base::as_bytes("pong"), ContentType::ApplicationData);
    // Kept in a variable because the same record is opened twice, first with the extracted keys
    // and then by the connection.
    auto received = x->server.take_output();
    EXPECT_EQ(open_with_extracted(secrets->rx, secrets->rx_seq, false, received),
              bytes_of("pong"));
    // Extraction leaves the connection working.
    ASSERT_FALSE(feed(*x->conn, received));
    // "pong" was record 2, so the next one to be read is 3.
    EXPECT_EQ(x->conn->extract_secrets()->rx_seq, 3u);
  }
}

TEST(Tls12Secrets, HandedOverConnectionRefusesUpdatesAndTicketsAndSendsNothingMore) {
  auto config = config_for();
  config->allow_secret_extraction = true;
  auto x = open(config);
  ASSERT_TRUE(x);
  ASSERT_TRUE(complete(*x, x->server.server_hello()));
  // The connection object stays behind after this call, but its keys now belong to the returned
  // state. The rest of the test checks both halves.
  auto handover = x->conn->into_handover_state();
  ASSERT_TRUE(handover) << handover.error().display();
  for (auto side : {tls::tls13::Side::Client, tls::tls13::Side::Server}) {
    auto update = (*handover)->update_traffic_keys(side);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), TlsError::general("TLS 1.2 connections do not support traffic secret updates"));
  }
  // A TLS 1.3 ticket, since that is the type the call takes. It is filled in plausibly, and the
  // refusal comes from the connection's version.
  msgs::Tls13NewSessionTicketPayload ticket;
  ticket.lifetime = 3600;
  ticket.ticket = std::make_shared<const base::Bytes>(base::Bytes{1});
  auto accepted = (*handover)->accept_handover_ticket({}, ticket);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(),
            TlsError::general("TLS 1.2 session tickets may not be sent once the handshake has completed"));

  // The keys are used elsewhere now: nothing is read, written or closed here.
  const TlsError gone = TlsError::general("connection was handed over");
  // The server still encrypts with matching keys, so this is a record the connection could have
  // read before the hand-over.
  x->server.send_encrypted_bytes(base::as_bytes("late"), ContentType::ApplicationData);
  EXPECT_EQ(feed(*x->conn, x->server.take_output()), gone);
  base::ByteView one[] = {base::as_bytes("late")};
  auto written = x->conn->write_plaintext(one);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), gone);
  x->conn->send_close_notify();
  // Another record from here would use a sequence number that the new owner of the keys may use
  // too, so not even a closing alert may go out.
  EXPECT_TRUE(drain_output(*x->conn).empty());
  EXPECT_EQ(x->conn->extract_secrets().error(), gone);
}

TEST(Tls12Secrets, NothingLeavesUnlessAllowedOrBeforeTheHandshakeEnds) {
  // Not allowed: refused, and the connection goes on as before.
  auto x = open(config_for());
  ASSERT_TRUE(x);
  ASSERT_TRUE(complete(*x, x->server.server_hello()));
  const TlsError disabled = TlsError::general("secret extraction is disabled");
  EXPECT_EQ(x->conn->extract_secrets().error(), disabled);
  // Being refused for lack of permission must not harm the connection; the exchange of data below
  // proves that both directions still work.
  EXPECT_EQ(x->conn->into_handover_state().error(), disabled);
  x->server.send_encrypted_bytes(base::as_bytes("ping"), ContentType::ApplicationData);
  EXPECT_FALSE(feed(*x->conn, x->server.take_output()));
  EXPECT_EQ(write_text(*x->conn, "pong"), 4u);

  // Allowed, but the handshake is still running: a hand-over attempt ends it.
  auto config = config_for();
  config->allow_secret_extraction = true;
  auto y = open(config);
  ASSERT_TRUE(y);
  const TlsError not_yet(TlsError::Kind::HandshakeNotComplete);
  // Asking for the secrets too early is just refused, whereas the hand-over attempt on the next
  // line also ends the connection.
  EXPECT_EQ(y->conn->extract_secrets().error(), not_yet);
  EXPECT_EQ(y->conn->into_handover_state().error(), not_yet);
  y->server.send_server_hello(y->server.server_hello());
  // The server's hello is a good one. The error is the one kept from the early hand-over, so the
  // handshake does not go on.
  EXPECT_EQ(feed(*y->conn, y->server.take_output()), not_yet);
}

// ---- finite-field groups ------------------------------------------------------------------

// A group that only answers with its parameters.
class ParamsOnlyGroup final : public tls::SupportedKxGroup {
 public:
  ParamsOnlyGroup(NamedGroup name, base::Bytes p, base::Bytes g) : name_(name), params_{std::move(p), std::move(g)} {}
  std::string debug_text() const override { return "ParamsOnlyGroup"; }
  // The lookup should compare parameters and nothing more, so starting an exchange with this group
  // is an error.
  tls::TlsResult<std::unique_ptr<tls::ActiveKeyExchange>> start() const override {
    return tls::tls_fail(TlsError::general("not for starting"));
  }
  bool is_finite_field() const override { return true; }
  std::optional<tls::FiniteFieldParams> finite_field_params() const override { return params_; }
  NamedGroup name() const override { return name_; }
  bool fips() const override { return false; }
  bool usable_for_version(tls::ProtocolVersion) const override { return true; }

 private:
  NamedGroup name_;
  tls::FiniteFieldParams params_;
};

TEST(Tls12Handshake, DheGroupIsFoundByItsPrimeAndGeneratorWithoutLeadingZeros) {
  // The provider's own group stands first, so the search has to pass over an entry that does not
  // match before it reaches the two made-up ones. Their two-byte primes are for comparison only.
  std::vector<std::shared_ptr<const tls::SupportedKxGroup>> groups{
      provider_with_groups({})->kx_groups.front(),
      std::make_shared<ParamsOnlyGroup>(NamedGroup::FFDHE2048, base::Bytes{0xc5, 0x01}, base::Bytes{2}),
      std::make_shared<ParamsOnlyGroup>(NamedGroup::FFDHE3072, base::Bytes{0xc7, 0x03}, base::Bytes{2})};
  struct Case {
    base::Bytes p, g;
    std::optional<NamedGroup> found;
  };
  // Leading zeros do not count: 00 00 c5 01 with generator 00 02 is the same as c5 01 with 02 and
  // finds FFDHE2048. Both values have to match, so c5 01 with generator 5 finds nothing, and
  // neither does c5, which is merely the start of a known prime.
  for (const Case& c : {Case{{0xc7, 0x03}, {2}, NamedGroup::FFDHE3072},
                        Case{{0, 0, 0xc5, 0x01}, {0, 2}, NamedGroup::FFDHE2048},
                        Case{{0xc5, 0x01}, {5}, std::nullopt},
                        Case{{0xc5}, {2}, std::nullopt}}) {
    auto group = tls::find_dh_group(groups, c.p, c.g);
    // No match comes back as an empty pointer, which is turned into nullopt so that both outcomes
    // can be compared in one line.
    EXPECT_EQ(group ? std::optional<NamedGroup>(group->name()) : std::nullopt, c.found);
  }
}

}  // namespace
}  // namespace zelmio::tests
