// Every way the TLS 1.3 handshake refuses a server, driven by the test-only
// server built from the library's encoders: the error the connection keeps
// and the alert it sends. Then what a server may and may not send once the
// handshake is over, and the established connection's keys handed out.

#include <gtest/gtest.h>

#include <functional>

#include "tests/tls/extracted_keys.h"
#include "tests/tls/fake_server.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/client/client_conn.h"
#include "tls/crypto/backend/provider.h"

namespace zelmio::tests {
namespace {

namespace msgs = tls::msgs;
using tls::AlertDescription;
using tls::CipherSuite;
using tls::HandshakeType;
using tls::NamedGroup;
using tls::PeerMisbehaved;
using tls::TlsError;
using Server = FakeTls13Server;

// The client pins `cert_der` from this identity and the fake server is built from the same one, so
// an unedited certificate and signature pass. A refusal in a test therefore comes from what its
// script changed.
const ServerIdentity& identity() { return shared_server_identity(); }

// The ServerHello (edited), the compatibility record and the handshake keys.
void hello_then_keys(Server& s, const std::function<void(msgs::ServerHelloPayload&)>& edit = {}) {
  // The edit works on the message before it is encoded, so the server sends the edited form. An
  // empty `std::function` tests false, so the default argument leaves the hello as built.
  auto sh = s.server_hello();
  if (edit) edit(sh);
  s.send_plain(hs(sh));
  s.send_ccs();
  // TLS 1.3 derives the handshake traffic keys from the transcript up to and including the
  // ServerHello, so this step has to follow the hello. Switching earlier would give the server
  // keys that the client cannot arrive at.
  s.enter_handshake_keys();
}

// The ServerHello and good EncryptedExtensions.
void after_extensions(Server& s) {
  hello_then_keys(s);
  s.send_encrypted(s.encrypted_extensions());
}

// Everything a good server sends before its Finished.
void up_to_finished(Server& s) {
  // The order is fixed by the protocol: the CertificateVerify signature covers the transcript
  // including the Certificate, and the Finished that callers add next covers both. Build each
  // message after the one before it has been sent.
  after_extensions(s);
  s.send_encrypted(s.certificate());
  s.send_encrypted(s.certificate_verify());
}

// Encodes a handshake message and cuts `keep` bytes off the next one after
// it, in one record: the peer changes keys with a message still incomplete.
base::Bytes with_fragment_after(const msgs::HandshakeMessagePayload& message, Server& s) {
  // Two bytes of a second message follow the complete one. A handshake header takes four bytes, a
  // type and a 24-bit length, so the receiver is left holding a fragment when the first message
  // makes it change keys.
  base::Bytes encoded;
  msgs::handshake_message_encode(message, encoded);
  // The transcript gets the complete message before the fragment is appended. Callers then send
  // the result through the raw byte calls instead of passing a message object, which is why it is
  // recorded here.
  s.add_to_transcript(encoded);
  encoded.insert(encoded.end(), {0x08, 0x00});
  return encoded;
}

// One unprotected handshake record.
base::Bytes plain_record(base::ByteView payload) {
  // Builds the five-byte header by hand: type 22, version 3.3, then the length in big-endian
  // order. A payload of 16385 bytes gives length bytes 0x40 0x01, and one of 18431 gives 0x47
  // 0xff. The length has 16 bits, so a payload above 65535 bytes would not be described correctly.
  base::Bytes out{22, 3, 3, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One row of the tables below. The script runs after the server has read the ClientHello and
// queues everything the client will be fed. `error` is compared with the whole error value,
// including its payload, not just its kind.
struct Refusal {
  // Becomes the suffix of the gtest name, so it must be unique within its suite and made of
  // letters, digits and underscores.
  const char* name;
  std::function<void(Server&)> script;
  TlsError error;
  // `std::nullopt` is an expectation too: the client must have sent no alert. It does not mean
  // that the alert goes unchecked.
  std::optional<AlertDescription> alert;
  // Protocols the client offers in its ClientHello. Empty by default, so any ALPN answer from the
  // server is unsolicited unless the row fills this in.
  std::vector<base::Bytes> alpn = {};
};

class HandshakeRefusal : public ::testing::TestWithParam<Refusal> {};

// The client's hello goes to the server, the script queues its reply, and the client gets that
// reply in one piece. The error is then checked in three places: as returned by the feed, as kept
// by the connection, and as returned by a later call.
TEST_P(HandshakeRefusal, KeepsTheErrorAndSendsTheAlert) {
  const Refusal& c = GetParam();
  auto config = pinned_config(identity().cert_der);
  ASSERT_TRUE(config);
  // This constructor is used because it takes the ALPN list of the row. The `std::nullopt` leaves
  // out the session-id generator, which has its own tests further down.
  auto conn = tls::client_connection_new_with_session_id(config, localhost_name(), msgs::alpn_extension_input(c.alpn),
                                                         std::nullopt);
  ASSERT_TRUE(conn);
  Server server(identity());
  // Draining here has two uses. The server needs the hello to build matching replies, and the
  // output drained after the feed then holds just what the client sent in response, which is where
  // the alert is looked for.
  ASSERT_TRUE(server.read_client_hello(drain_output(**conn)));
  c.script(server);
  auto error = feed(**conn, server.take_output());
  ASSERT_TRUE(error) << "the connection accepted it";
  EXPECT_EQ(*error, c.error) << error->display();
  ASSERT_TRUE((*conn)->error());
  EXPECT_EQ(*(*conn)->error(), c.error);
  EXPECT_EQ(server.client_alert(drain_output(**conn)), c.alert);
  // Every later call gives the same error.
  auto again = (*conn)->process_new_packets();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), c.error);
}

const auto kIllegal = AlertDescription::IllegalParameter;
const auto kUnexpected = AlertDescription::UnexpectedMessage;

INSTANTIATE_TEST_SUITE_P(
    ServerHelloAndRetry, HandshakeRefusal,
    ::testing::Values(
        Refusal{"RetryForTheGroupWeSent", [](Server& s) { s.send_plain(hs(s.retry(NamedGroup::X25519))); },
                misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithOfferedGroup), kIllegal},
        Refusal{"RetryWithEmptyCookie",
                [](Server& s) {
                  // A retry that asks for no group, so the cookie is the sole change it requests.
                  // Without the cookie line this would be the `RetryAskingNothing` case, which
                  // fails with another error.
                  auto r = s.retry(std::nullopt);
                  r.extensions.cookie = base::Bytes{};
                  s.send_plain(hs(r));
                },
                // The decoder refuses the empty cookie before the state sees it.
                invalid(tls::InvalidMessageKind::IllegalEmptyValue), AlertDescription::DecodeError},
        Refusal{"RetryAskingNothing", [](Server& s) { s.send_plain(hs(s.retry(std::nullopt))); },
                misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithNoChanges), kIllegal},
        Refusal{"RetryWithAnotherSessionId",
                [](Server& s) {
                  // secp384r1 is a group the client supports but sent no share for, so asking for
                  // it is a legal retry. The rows below start from the same retry and spoil one
                  // other field, which ties the error to that field.
                  auto r = s.retry(NamedGroup::secp384r1);
                  r.session_id = msgs::SessionId(base::Bytes(32, 7));
                  s.send_plain(hs(r));
                },
                misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithWrongSessionId), kIllegal},
        Refusal{"RetryForTls12",
                [](Server& s) {
                  auto r = s.retry(NamedGroup::secp384r1);
                  r.extensions.supported_versions = tls::ProtocolVersion::Tls12;
                  s.send_plain(hs(r));
                },
                misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithUnsupportedVersion), kIllegal},
        Refusal{"RetryWithAnUnofferedSuite",
                [](Server& s) {
                  auto r = s.retry(NamedGroup::secp384r1);
                  r.cipher_suite = static_cast<CipherSuite>(0x1305);
                  s.send_plain(hs(r));
                },
                misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedCipherSuite), kIllegal},
        Refusal{"RetryForAnUnofferedGroup", [](Server& s) { s.send_plain(hs(s.retry(NamedGroup::FFDHE2048))); },
                misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedNamedGroup), kIllegal},
        Refusal{"SecondRetry",
                [](Server& s) {
                  // The first retry is legal and moves the client on to a state that expects a
                  // ServerHello alone. The second is legal in content, with another supported
                  // group, but a handshake allows one retry, so it is refused by its type.
                  s.send_plain(hs(s.retry(NamedGroup::secp384r1)));
                  s.send_plain(hs(s.retry(NamedGroup::secp256r1)));
                },
                inappropriate({HandshakeType::ServerHello}, HandshakeType::HelloRetryRequest), kUnexpected},
        Refusal{"SuiteChangedAfterRetry",
                [](Server& s) {
                  s.send_plain(hs(s.retry(NamedGroup::secp384r1)));
                  // The script does not read the client's second hello, so this ServerHello is
                  // built on the first one. The row relies on the suite being compared with the
                  // retry's before the key share is examined.
                  auto sh = s.server_hello();
                  sh.cipher_suite = CipherSuite::TLS13_AES_256_GCM_SHA384;
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::SelectedDifferentCipherSuiteAfterRetry), kIllegal},
        Refusal{"Tls11",
                [](Server& s) {
                  auto sh = s.server_hello();
                  // Both edits are needed. When `supported_versions` is present it decides the
                  // version and `legacy_version` is not used for that, so the extension has to go
                  // before the old version number counts.
                  sh.legacy_version = tls::ProtocolVersion::Tls11;
                  sh.extensions->supported_versions.reset();
                  s.send_plain(hs(sh));
                },
                incompatible(tls::PeerIncompatible::Kind::ServerDoesNotSupportTls12Or13),
                AlertDescription::ProtocolVersion},
        Refusal{"Tls12ThroughSupportedVersions",
                [](Server& s) {
                  auto sh = s.server_hello();
                  // TLS 1.2 is selected by leaving this extension out, and it may not be named
                  // inside it. The client therefore reports misbehaviour here, not an incompatible
                  // version as in the row above.
                  sh.extensions->supported_versions = tls::ProtocolVersion::Tls12;
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::SelectedTls12UsingTls13VersionExtension), kIllegal},
        Refusal{"Compression",
                [](Server& s) {
                  auto sh = s.server_hello();
                  sh.compression_method = static_cast<tls::Compression>(1);
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::SelectedUnofferedCompression), kIllegal},
        // RFC 8446 4.1.3: the echo must be the session id we sent.
        Refusal{"ServerHelloWithAnotherSessionId",
                [](Server& s) {
                  auto sh = s.server_hello();
                  base::Bytes other(sh.session_id.bytes().begin(), sh.session_id.bytes().end());
                  // Flipping one bit keeps the length, so the ids differ in value alone. The next
                  // row covers the other way to differ, an empty id. `back()` relies on the client
                  // having sent a non-empty session id for the server to echo.
                  other.back() ^= 1;
                  sh.session_id = msgs::SessionId(other);
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::ServerHelloWithWrongSessionId), kIllegal},
        Refusal{"ServerHelloWithoutTheSessionId",
                [](Server& s) {
                  auto sh = s.server_hello();
                  sh.session_id = msgs::SessionId(base::ByteView{});
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::ServerHelloWithWrongSessionId), kIllegal},
        // RFC 8446 5.1: an unprotected record carries at most 2^14 bytes;
        // 2^14 + 2048 is the allowance for protected ones only.
        Refusal{"PlaintextRecordOverTheLimit",
                [](Server& s) { s.send_raw(plain_record(base::Bytes(16385, 0))); },
                TlsError(TlsError::Kind::PeerSentOversizedRecord), AlertDescription::RecordOverflow},
        Refusal{"PlaintextRecordAtTheProtectedLimit",
                [](Server& s) { s.send_raw(plain_record(base::Bytes(18431, 0))); },
                TlsError(TlsError::Kind::PeerSentOversizedRecord), AlertDescription::RecordOverflow},
        Refusal{"UnsolicitedAlpn",
                [](Server& s) {
                  auto sh = s.server_hello();
                  // The row offers no ALPN, so the answer counts as unsolicited. The same
                  // extension in EncryptedExtensions gives a different error, tested in the second
                  // table.
                  sh.extensions->alpn_protocols = base::Bytes{'h', '2'};
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::UnsolicitedServerHelloExtension), AlertDescription::UnsupportedExtension},
        Refusal{"UnofferedSuite",
                [](Server& s) {
                  auto sh = s.server_hello();
                  sh.cipher_suite = static_cast<CipherSuite>(0x009c);
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::SelectedUnofferedCipherSuite), AlertDescription::HandshakeFailure},
        Refusal{"Tls12SuiteInTls13",
                [](Server& s) {
                  auto sh = s.server_hello();
                  // Unlike the suite in the row above, this one is known to the client and offered
                  // for TLS 1.2. The fault is the pairing with TLS 1.3, so both the error and the
                  // alert differ from those for an unoffered suite.
                  sh.cipher_suite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::SelectedUnusableCipherSuiteForVersion), kIllegal},
        Refusal{"DowngradeSentinel",
                [](Server& s) {
                  // Starts from a fresh payload and not from `s.server_hello()`, because the TLS
                  // 1.3 extensions must be absent for the hello to mean TLS 1.2. The suite below
                  // is a TLS 1.2 one for the same reason.
                  msgs::ServerHelloPayload sh;
                  // The random is 32 bytes: 24 bytes of filler, then the eight-byte marker that
                  // RFC 8446 4.1.3 has a TLS 1.3 server write when it negotiates TLS 1.2. The
                  // position matters, since the client looks for the marker at the end.
                  sh.random.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
                  sh.cipher_suite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::AttemptedDowngradeToTls12WhenTls13IsSupported), kIllegal},
        Refusal{"CleartextServerName",
                [](Server& s) {
                  auto sh = s.server_hello();
                  // The client did ask about the server name, so this is not an unsolicited
                  // extension. It is refused because the answer belongs in EncryptedExtensions and
                  // must not travel in the unprotected ServerHello.
                  sh.extensions->server_name = true;
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::UnexpectedCleartextExtension), AlertDescription::UnsupportedExtension},
        Refusal{"NoKeyShare",
                [](Server& s) {
                  auto sh = s.server_hello();
                  sh.extensions->key_share.reset();
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::MissingKeyShare), AlertDescription::MissingExtension},
        Refusal{"ShareOfAnotherGroup",
                [](Server& s) {
                  auto sh = s.server_hello();
                  // The group label changes and the payload stays as it was. The expected error
                  // shows that the client compares the group with the shares it sent before it
                  // uses the key bytes.
                  sh.extensions->key_share->group = NamedGroup::secp256r1;
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::WrongGroupForKeyShare), kIllegal},
        Refusal{"AllZeroShare",
                [](Server& s) {
                  auto sh = s.server_hello();
                  sh.extensions->key_share->payload = base::Bytes(32, 0);
                  s.send_plain(hs(sh));
                },
                misbehaved(PeerMisbehaved::InvalidKeyShare), kIllegal},
        Refusal{"KeysChangeWithAFragmentPending",
                [](Server& s) { s.send_raw(plain_record(with_fragment_after(hs(s.server_hello()), s))); },
                misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment), kUnexpected}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows here get past the ServerHello, so the faulty messages arrive under handshake keys. The
// test body is the one used for the table above, and each script decides how far the handshake
// goes before it breaks.
INSTANTIATE_TEST_SUITE_P(
    EncryptedPhase, HandshakeRefusal,
    ::testing::Values(
        Refusal{"CertificateInsteadOfExtensions",
                [](Server& s) {
                  hello_then_keys(s);
                  s.send_encrypted(s.certificate());
                },
                inappropriate({HandshakeType::EncryptedExtensions}, HandshakeType::Certificate), kUnexpected},
        Refusal{"UnsolicitedEncryptedAlpn",
                [](Server& s) {
                  hello_then_keys(s);
                  msgs::ServerExtensions ext;
                  // No ALPN was offered in this row, so the presence of the extension is the
                  // fault. `AlpnWeDidNotOffer` below offers h2 and gets h3: there the extension is
                  // expected and its value is wrong, which gives another error and alert.
                  ext.alpn_protocols = base::Bytes{'h', '2'};
                  s.send_encrypted(s.encrypted_extensions(ext));
                },
                misbehaved(PeerMisbehaved::UnsolicitedEncryptedExtension), AlertDescription::UnsupportedExtension},
        Refusal{"KeyShareInEncryptedExtensions",
                [](Server& s) {
                  hello_then_keys(s);
                  msgs::ServerExtensions ext;
                  // The client did send a `key_share`, so this is not unsolicited. The extension
                  // is simply not allowed in this message, whatever it holds, and the client has a
                  // separate error for that.
                  ext.key_share = msgs::KeyShareEntry{NamedGroup::X25519, base::Bytes(32, 9)};
                  s.send_encrypted(s.encrypted_extensions(ext));
                },
                misbehaved(PeerMisbehaved::DisallowedEncryptedExtension), AlertDescription::UnsupportedExtension},
        Refusal{"AlpnWeDidNotOffer",
                [](Server& s) {
                  hello_then_keys(s);
                  msgs::ServerExtensions ext;
                  ext.alpn_protocols = base::Bytes{'h', '3'};
                  s.send_encrypted(s.encrypted_extensions(ext));
                },
                misbehaved(PeerMisbehaved::SelectedUnofferedApplicationProtocol), kIllegal,
                {base::Bytes{'h', '2'}}},
        Refusal{"CertificateRequestWithContext",
                [](Server& s) {
                  after_extensions(s);
                  msgs::Tls13CertificateRequestPayload cr;
                  // A request made during the handshake must have an empty context; a non-empty
                  // one belongs to authentication after the handshake. The scheme below is a
                  // usable one, so the context is the single fault.
                  cr.context = {1};
                  cr.extensions.signature_algorithms = std::vector{tls::SignatureScheme::ECDSA_NISTP256_SHA256};
                  s.send_encrypted(hs(cr));
                },
                invalid(tls::InvalidMessageKind::InvalidCertRequest), AlertDescription::DecodeError},
        Refusal{"CertificateRequestWithoutUsableSchemes",
                [](Server& s) {
                  after_extensions(s);
                  msgs::Tls13CertificateRequestPayload cr;
                  // In TLS 1.3 PKCS#1 v1.5 schemes may sign certificates but not handshake
                  // messages. The list is well formed and not empty, yet leaves nothing the client
                  // could sign with, so the result is an incompatibility and not a decode error.
                  cr.extensions.signature_algorithms = std::vector{tls::SignatureScheme::RSA_PKCS1_SHA256};
                  s.send_encrypted(hs(cr));
                },
                incompatible(tls::PeerIncompatible::Kind::NoCertificateRequestSignatureSchemesInCommon),
                AlertDescription::HandshakeFailure},
        Refusal{"CertificateWithContext",
                [](Server& s) {
                  after_extensions(s);
                  auto cert = s.certificate();
                  // A server's Certificate must have an empty context as well. The client reports
                  // it with the same error kind as the request above, so the kind alone does not
                  // tell which of the two messages was at fault.
                  std::get<msgs::Tls13CertificatePayload>(cert.body).context = {1};
                  s.send_encrypted(cert);
                },
                invalid(tls::InvalidMessageKind::InvalidCertRequest), AlertDescription::DecodeError},
        Refusal{"EmptyChain",
                [](Server& s) {
                  after_extensions(s);
                  s.send_encrypted(hs(msgs::Tls13CertificatePayload{}));
                  s.send_encrypted(s.certificate_verify());
                },
                TlsError(TlsError::Kind::NoCertificatesPresented), std::nullopt},
        Refusal{"AnotherLeaf",
                [](Server& s) {
                  after_extensions(s);
                  auto cert = s.certificate();
                  // `der` is a reference into the message, so the assignment two steps below
                  // replaces the leaf that is sent. Changing a copy of the entry would leave the
                  // good certificate in place.
                  auto& der = std::get<msgs::Tls13CertificatePayload>(cert.body).entries.front().cert;
                  auto bytes = der.to_vec();
                  // The end of a certificate is its signature value, so flipping the last bit
                  // leaves the DER structure and its lengths intact. The certificate differs from
                  // the pinned one, which is reported as an unknown issuer.
                  bytes.back() ^= 1;
                  der = msgs::PayloadBytes(bytes);
                  s.send_encrypted(cert);
                  s.send_encrypted(s.certificate_verify());
                },
                TlsError::invalid_certificate(tls::CertificateError::Kind::UnknownIssuer), AlertDescription::UnknownCA},
        Refusal{"BadSignature",
                [](Server& s) {
                  after_extensions(s);
                  s.send_encrypted(s.certificate());
                  auto cv = s.certificate_verify();
                  // One bit inside the signature changes while the scheme stays as advertised. The
                  // message still decodes and passes the scheme check, so the failure comes from
                  // verifying the signature itself.
                  std::get<msgs::CertificateVerifyBody>(cv.body).signed_value.signature[10] ^= 0x40;
                  s.send_encrypted(cv);
                },
                TlsError::invalid_certificate(tls::CertificateError::Kind::BadSignature),
                AlertDescription::DecryptError},
        Refusal{"Pkcs1SignatureInTls13",
                [](Server& s) {
                  after_extensions(s);
                  s.send_encrypted(s.certificate());
                  auto cv = s.certificate_verify();
                  // Only the label changes; the signature bytes are still those made for the
                  // server's own key. Expecting the scheme error and not `BadSignature` shows that
                  // the scheme is checked before any verification.
                  std::get<msgs::CertificateVerifyBody>(cv.body).signed_value.scheme =
                      tls::SignatureScheme::RSA_PKCS1_SHA256;
                  s.send_encrypted(cv);
                },
                misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme), kIllegal},
        Refusal{"CompressedCertificateNotOffered",
                [](Server& s) {
                  after_extensions(s);
                  // The three bytes need not be a valid compressed stream. This client offered no
                  // certificate compression, so the message is refused by its type and its content
                  // plays no part.
                  s.send_encrypted(hs(msgs::CompressedCertBody{tls::CertificateCompressionAlgorithm::Zlib, 10,
                                                               msgs::PayloadBytes(base::Bytes{1, 2, 3})}));
                },
                inappropriate({HandshakeType::Certificate, HandshakeType::CertificateRequest},
                              HandshakeType::CompressedCertificate),
                kUnexpected},
        Refusal{"VerifyWithoutCertificate",
                [](Server& s) {
                  after_extensions(s);
                  s.send_encrypted(s.certificate_verify());
                },
                inappropriate({HandshakeType::Certificate, HandshakeType::CertificateRequest},
                              HandshakeType::CertificateVerify),
                kUnexpected},
        Refusal{"WrongFinished",
                [](Server& s) {
                  up_to_finished(s);
                  auto fin = s.finished();
                  // The variant is read, changed as a plain byte vector and then stored back into
                  // `fin`. Without the store the good value would be sent and the handshake would
                  // complete.
                  auto bytes = std::get<msgs::FinishedBody>(fin.body).verify_data.to_vec();
                  bytes[0] ^= 1;
                  std::get<msgs::FinishedBody>(fin.body).verify_data = msgs::PayloadBytes(bytes);
                  s.send_encrypted(fin);
                },
                TlsError(TlsError::Kind::DecryptError), AlertDescription::DecryptError},
        Refusal{"FinishedOneByteLonger",
                [](Server& s) {
                  up_to_finished(s);
                  auto fin = s.finished();
                  auto bytes = std::get<msgs::FinishedBody>(fin.body).verify_data.to_vec();
                  // The correct value stays whole as a prefix and one zero byte follows it. A
                  // comparison that stopped at the expected length would accept this, so the row
                  // keeps the length part of the check in place.
                  bytes.push_back(0);
                  std::get<msgs::FinishedBody>(fin.body).verify_data = msgs::PayloadBytes(bytes);
                  s.send_encrypted(fin);
                },
                TlsError(TlsError::Kind::DecryptError), AlertDescription::DecryptError},
        Refusal{"ExtensionsInsteadOfFinished",
                [](Server& s) {
                  up_to_finished(s);
                  s.send_encrypted(s.encrypted_extensions());
                },
                inappropriate({HandshakeType::Finished}, HandshakeType::EncryptedExtensions), kUnexpected},
        Refusal{"FragmentPendingAfterFinished",
                [](Server& s) {
                  up_to_finished(s);
                  // `with_fragment_after` has already encoded the Finished, so it goes out as
                  // ready bytes. This is the second change of keys in a handshake; the first table
                  // tests the same rule at the ServerHello.
                  s.send_encrypted_bytes(with_fragment_after(s.finished(), s));
                },
                misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment), kUnexpected}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a completed handshake, and what may follow it -------------------------------

struct Established {
  // Kept so that tests can reach the session store after the handshake, for example to take out a
  // ticket that the connection stored.
  std::shared_ptr<tls::ClientConfig> config;
  std::unique_ptr<tls::ClientConnection> conn;
  // The server keeps the keys and record counts of this one connection, so later records must come
  // from this same object.
  std::unique_ptr<Server> server;
  base::Bytes client_out;  // what the client sent after its ClientHello
};

// A full handshake with the test server; `request` adds a CertificateRequest.
Established establish(bool request = false, CipherSuite suite = CipherSuite::TLS13_AES_128_GCM_SHA256,
                      bool allow_secret_extraction = false) {
  // Failures are handled in two ways. If the client cannot be created, `conn` stays null and
  // callers stop at their own `ASSERT_TRUE(e.conn)`. A refused handshake is reported by
  // `ADD_FAILURE`, because gtest's `ASSERT_` macros need a function that returns void.
  Established e;
  e.config = pinned_config(identity().cert_der);
  // Set before the connection is created from this config. The `extract_secrets` and handover
  // tests pass true.
  e.config->allow_secret_extraction = allow_secret_extraction;
  auto conn = tls::client_connection_new(e.config, localhost_name());
  if (!conn) return e;
  e.conn = std::move(*conn);
  e.server = std::make_unique<Server>(identity(), suite);
  Server& s = *e.server;
  if (!s.read_client_hello(drain_output(*e.conn))) return e;
  if (request) {
    // The steps of `up_to_finished` written out, because the CertificateRequest has to go between
    // EncryptedExtensions and Certificate. Sent anywhere else it would be an out-of-place message.
    hello_then_keys(s);
    s.send_encrypted(s.encrypted_extensions());
    msgs::Tls13CertificateRequestPayload cr;
    cr.extensions.signature_algorithms = std::vector{tls::SignatureScheme::ECDSA_NISTP256_SHA256};
    s.send_encrypted(hs(cr));
    s.send_encrypted(s.certificate());
    s.send_encrypted(s.certificate_verify());
  } else {
    up_to_finished(s);
  }
  s.send_encrypted(s.finished());
  // The application keys are derived from the transcript up to the server's Finished, so the
  // switch comes right after sending it. The whole flight is then fed to the client at once.
  s.enter_traffic_keys();
  auto error = feed(*e.conn, s.take_output());
  if (error) ADD_FAILURE() << error->display();
  // Kept and not thrown away because `TrafficRefusal` hands the server the client's output from
  // this point on, with these records first.
  e.client_out = drain_output(*e.conn);
  return e;
}

TEST(TlsClientHandshake, CompletesWithTheTestServerAndTakesItsData) {
  auto e = establish();
  ASSERT_TRUE(e.conn);
  EXPECT_FALSE(e.conn->is_handshaking());
  EXPECT_EQ(e.conn->data().handshake_shape, tls::HandshakeShape::Full);
  ASSERT_TRUE(e.conn->common().peer_certificates);
  EXPECT_EQ(e.conn->common().peer_certificates->front(), identity().cert_der);
  e.server->send_application_data(base::as_bytes("hello"));
  EXPECT_FALSE(feed(*e.conn, e.server->take_output()));
  // `read_plaintext` returns the number of bytes it wrote, and the view is cut to that length. For
  // "hello" this compares five bytes of the 16-byte buffer.
  std::uint8_t buf[16];
  EXPECT_EQ(base::as_text(base::ByteView(buf, e.conn->read_plaintext(buf))), "hello");
}

TEST(TlsClientHandshake, CertificateRequestWithoutClientCertificateIsAnsweredEmpty) {
  // Passing true puts the CertificateRequest into the server's flight. The client has no
  // certificate to give, and that must not stop the handshake or leave an error behind.
  auto e = establish(true);
  ASSERT_TRUE(e.conn);
  EXPECT_FALSE(e.conn->is_handshaking());
  EXPECT_EQ(e.conn->error(), nullptr);
}

// Like `Refusal`, but the script starts on a connection that is already established, so what it
// sends goes out under the application keys unless it uses `send_raw`.
struct AfterHandshake {
  const char* name;
  std::function<void(Server&)> script;
  TlsError error;
  std::optional<AlertDescription> alert;
};

class TrafficRefusal : public ::testing::TestWithParam<AfterHandshake> {};

TEST_P(TrafficRefusal, EndsTheConnectionWithoutACrash) {
  const AfterHandshake& c = GetParam();
  auto e = establish();
  ASSERT_TRUE(e.conn);
  c.script(*e.server);
  auto error = feed(*e.conn, e.server->take_output());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, c.error) << error->display();
  // Earlier output goes first. Protected records are numbered by position, so the server can open
  // the alert only if it is given the client's records from the start of its protected output and
  // in order.
  base::Bytes sent = e.client_out;
  auto more = drain_output(*e.conn);
  sent.insert(sent.end(), more.begin(), more.end());
  EXPECT_EQ(e.server->client_alert(sent), c.alert);
}

// Takes the request as a raw byte so that a test can send a value outside the enum. KeyUpdate
// defines 0 (no answer wanted) and 1 (please update too); the test for an unknown kind passes 2.
base::Bytes key_update(std::uint8_t request) {
  base::Bytes out;
  msgs::handshake_message_encode(hs(msgs::KeyUpdateBody{static_cast<tls::KeyUpdateRequest>(request)}), out);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Garbage, TrafficRefusal,
    ::testing::Values(
        AfterHandshake{"NotARecord", [](Server& s) { s.send_raw(base::Bytes{0x99, 3, 3, 0, 1, 0}); },
                       invalid(tls::InvalidMessageKind::InvalidContentType), AlertDescription::DecodeError},
        AfterHandshake{"RecordThatDoesNotOpen",
                       [](Server& s) {
                         base::Bytes junk{23, 3, 3, 0, 40};
                         // The header announces 40 bytes and 5 + 40 = 45, so the record is
                         // complete and the client does not wait for more. The body is long enough
                         // to hold an authentication tag, so the failure is in opening it.
                         junk.resize(45, 0xab);
                         s.send_raw(junk);
                       },
                       TlsError(TlsError::Kind::DecryptError), AlertDescription::BadRecordMac},
        AfterHandshake{"HandshakeMessageOutOfPlace", [](Server& s) { s.send_encrypted(s.certificate()); },
                       TlsError::inappropriate_handshake_message(
                           {HandshakeType::NewSessionTicket, HandshakeType::KeyUpdate}, HandshakeType::Certificate),
                       kUnexpected},
        AfterHandshake{"KeyUpdateOfUnknownKind", [](Server& s) { s.send_encrypted_bytes(key_update(2)); },
                       invalid(tls::InvalidMessageKind::InvalidKeyUpdate), kIllegal},
        AfterHandshake{"TooManyKeyUpdates",
                       [](Server& s) {
                         for (int i = 0; i < 33; ++i) {
                           // The update goes out under the current key and the server changes to
                           // the next one afterwards. Swapping these two steps, or leaving out the
                           // second, would make a record fail to open before the count of updates
                           // is reached.
                           s.send_encrypted_bytes(key_update(0));
                           s.enter_next_traffic_key();
                         }
                       },
                       misbehaved(PeerMisbehaved::TooManyKeyUpdateRequests), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A ticket whose fields are all plausible except for the lifetime under test, so a ticket that is
// not stored can be put down to its lifetime.
base::Bytes new_session_ticket(std::uint32_t lifetime) {
  msgs::Tls13NewSessionTicketPayload nst;
  nst.lifetime = lifetime;
  nst.age_add = 7;
  nst.nonce = {1};
  nst.ticket = std::make_shared<const base::Bytes>(base::Bytes{9, 9, 9});
  base::Bytes out;
  msgs::handshake_message_encode(hs(std::move(nst)), out);
  return out;
}

TEST(TlsClientHandshake, TicketsAreStoredWithTheirLifetimeCappedAndNeverWithLifetimeZero) {
  struct Case {
    std::uint32_t lifetime;
    std::optional<std::uint32_t> stored;
  };
  // 604800 seconds is seven days, the longest lifetime TLS 1.3 allows, so 700000 is cut down to
  // it. 3600 is below the limit and is stored unchanged. A lifetime of 0 means the ticket is to be
  // dropped at once, so nothing is stored.
  for (Case c : {Case{700000, 604800}, Case{3600, 3600}, Case{0, std::nullopt}}) {
    auto e = establish();
    ASSERT_TRUE(e.conn);
    e.server->send_encrypted_bytes(new_session_ticket(c.lifetime));
    ASSERT_FALSE(feed(*e.conn, e.server->take_output()));
    // Holds for lifetime 0 as well. It shows that the message was processed, so an empty store
    // means the ticket was dropped on purpose and not that it never arrived.
    EXPECT_EQ(e.conn->common().tls13_tickets_received, 1u);
    auto ticket = e.config->resumption.session_store->session_cache_take_tls13_ticket(localhost_name());
    ASSERT_EQ(ticket.has_value(), c.stored.has_value()) << c.lifetime;
    if (ticket) {
      EXPECT_EQ(ticket->common.lifetime_secs, *c.stored);
    }
  }
}

// ---- keys leaving the connection -------------------------------------------------------

std::size_t write_text(tls::ClientConnection& conn, std::string_view text) {
  // `write_plaintext` takes a list of slices, hence the array of one. An error is turned into 0,
  // so callers see a refused write as nothing written.
  base::ByteView one[] = {base::as_bytes(text)};
  auto n = conn.write_plaintext(one);
  return n ? *n : 0;
}

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

TEST(TlsSecrets, ExtractedKeysOpenTheNextRecordEachWayAndFollowKeyUpdates) {
  // The three suites cover both key lengths, 16 and 32 bytes, both hashes, and both the AES-GCM
  // and ChaCha20-Poly1305 ciphers, so extraction is tested for each shape of key.
  for (auto suite : {CipherSuite::TLS13_AES_128_GCM_SHA256, CipherSuite::TLS13_AES_256_GCM_SHA384,
                     CipherSuite::TLS13_CHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto e = establish(false, suite, true);
    ASSERT_TRUE(e.conn);
    Server& s = *e.server;
    // One record is sent each way before the keys are taken, so that both counts are no longer
    // zero. Record 0 is used up in each direction and the extracted counts must name the next one,
    // 1.
    s.send_application_data(base::as_bytes("ping"));
    ASSERT_FALSE(feed(*e.conn, s.take_output()));
    ASSERT_EQ(write_text(*e.conn, "one"), 3u);
    (void)drain_output(*e.conn);

    auto secrets = e.conn->extract_secrets();
    ASSERT_TRUE(secrets) << secrets.error().display();
    EXPECT_EQ(secrets->tx_seq, 1u);
    EXPECT_EQ(secrets->rx_seq, 1u);
    ASSERT_EQ(write_text(*e.conn, "two"), 3u);
    auto sent = drain_output(*e.conn);
    EXPECT_EQ(open_with_extracted(secrets->tx, secrets->tx_seq, true, sent), bytes_of("two"));
    // The nonce depends on the record number, so the same record must not open with the number one
    // higher. This proves that the extracted count is exact and that the helper does not accept
    // just any number.
    EXPECT_FALSE(open_with_extracted(secrets->tx, secrets->tx_seq + 1, true, sent));
    s.send_application_data(base::as_bytes("pong"));
    auto received = s.take_output();
    EXPECT_EQ(open_with_extracted(secrets->rx, secrets->rx_seq, true, received), bytes_of("pong"));
    // The record opened above with the extracted keys is given to the connection too. It must
    // still be accepted, which shows that extracting the secrets did not disturb the connection's
    // own receiving state.
    ASSERT_FALSE(feed(*e.conn, received));

    // Our KeyUpdate: the sending keys move on and their count restarts.
    ASSERT_TRUE(e.conn->refresh_traffic_keys());
    (void)drain_output(*e.conn);
    // The KeyUpdate message itself was drained just before. It is protected with the old key, so
    // it does not count as a record of the new one, and the next record, "three", has number 0.
    auto updated = e.conn->extract_secrets();
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->tx_seq, 0u);
    EXPECT_FALSE(updated->tx.key == secrets->tx.key);
    // A KeyUpdate changes the keys of its sender's direction alone. The server sent none, so the
    // receiving key must be the same as before.
    EXPECT_TRUE(updated->rx.key == secrets->rx.key);
    ASSERT_EQ(write_text(*e.conn, "three"), 5u);
    EXPECT_EQ(open_with_extracted(updated->tx, 0, true, drain_output(*e.conn)), bytes_of("three"));
  }
}

TEST(TlsSecrets, HandedOverConnectionGivesTheNextKeysAndStoresTickets) {
  auto e = establish(false, CipherSuite::TLS13_AES_128_GCM_SHA256, true);
  ASSERT_TRUE(e.conn);
  Server& s = *e.server;
  // From here the keys belong to the handover state. `e.conn` still exists, but the last part of
  // this test expects it to refuse any further use.
  auto handover = e.conn->into_handover_state();
  ASSERT_TRUE(handover) << handover.error().display();

  // The server's next epoch, as the server itself derives it.
  auto next = (*handover)->update_traffic_keys(tls::tls13::Side::Server);
  ASSERT_TRUE(next);
  // The server steps its own sending key separately from the handover state. If both derivations
  // agree, its next record opens with the key returned above, and with number 0 because a new key
  // starts a new count.
  s.enter_next_traffic_key();
  s.send_application_data(base::as_bytes("after"));
  EXPECT_EQ(open_with_extracted(*next, 0, true, s.take_output()), bytes_of("after"));
  // Each call moves one more step.
  auto client1 = (*handover)->update_traffic_keys(tls::tls13::Side::Client);
  auto client2 = (*handover)->update_traffic_keys(tls::tls13::Side::Client);
  ASSERT_TRUE(client1 && client2);
  // Two calls for the same side must not return the same key. If they did, a record layer that
  // follows a second KeyUpdate would go on using the old key.
  EXPECT_FALSE(client1->key == client2->key);

  // A ticket the other record layer received is stored for this server, with
  // the chain it is given; one of lifetime 0 is not.
  msgs::Tls13NewSessionTicketPayload nst;
  nst.lifetime = 3600;
  nst.nonce = {1};
  nst.ticket = std::make_shared<const base::Bytes>(base::Bytes{9, 9});
  tls::HandoverTicketContext context{std::vector<base::Bytes>{identity().cert_der}};
  ASSERT_TRUE((*handover)->accept_handover_ticket(context, nst));
  // Taking the ticket also empties the store for this server. The check after the second ticket
  // depends on that: a ticket left over from here would make it fail.
  auto stored = e.config->resumption.session_store->session_cache_take_tls13_ticket(localhost_name());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->common.ticket, (base::Bytes{9, 9}));
  EXPECT_EQ(stored->common.server_cert_chain, *context.peer_certificates);
  nst.lifetime = 0;
  // Lifetime 0 is not an error. The call succeeds and the ticket is left out of the store, just as
  // when the connection itself receives one.
  ASSERT_TRUE((*handover)->accept_handover_ticket(context, nst));
  EXPECT_FALSE(e.config->resumption.session_store->session_cache_take_tls13_ticket(localhost_name()));

  // Nothing more goes through the connection itself.
  const TlsError gone = TlsError::general("connection was handed over");
  // The bytes form a complete record with a one-byte body that could not be opened. Getting the
  // handover error and not a decryption error shows that the connection refuses before it tries.
  EXPECT_EQ(feed(*e.conn, base::Bytes{23, 3, 3, 0, 1, 0}), gone);
  EXPECT_EQ(write_text(*e.conn, "late"), 0u);
  EXPECT_EQ(e.conn->refresh_traffic_keys().error(), gone);
  e.conn->send_close_notify();
  // Even the closing alert must not be sent. The other record layer now counts records under the
  // same key, so a record written here would use a number, and so a nonce, that the new owner also
  // uses.
  EXPECT_TRUE(drain_output(*e.conn).empty());
}

// ---- the ClientHello's session-id hook ---------------------------------------------------

TEST(TlsClientHello, SessionIdHookSeesTheHelloOnceAndARetryRepeatsItsChoice) {
  auto config = pinned_config(identity().cert_der);
  int calls = 0;
  base::Bytes seen;
  // The lambda holds references to `calls` and `seen`. Both are declared before the connection
  // that takes over the generator, so they outlive it.
  tls::SessionIdGenerator generator = [&calls, &seen](base::ByteView hello) {
    ++calls;
    seen.assign(hello.begin(), hello.end());
    std::array<std::uint8_t, 32> id;
    id.fill(0xab);
    return id;
  };
  auto conn = tls::client_connection_new_with_session_id(config, localhost_name(), msgs::alpn_extension_input({}),
                                                         std::move(generator));
  ASSERT_TRUE(conn);
  EXPECT_EQ(calls, 1);
  // The whole handshake message with 32 zero bytes where the id goes.
  ASSERT_GT(seen.size(), 71u);
  EXPECT_EQ(seen[0], 1);
  // The header is a type byte and a 24-bit big-endian length that leaves out the four header
  // bytes. It shows that the hook gets the complete message and that the length already accounts
  // for the 32-byte id.
  EXPECT_EQ(std::size_t{seen[1]} << 16 | std::size_t{seen[2]} << 8 | seen[3], seen.size() - 4);
  // The session id's length byte comes after the 4-byte header, 2 bytes of version and 32 of
  // random, so at offset 38. The id itself then takes offsets 39 to 70, which is why 71 is the end
  // in the checks here.
  EXPECT_EQ(seen[38], 32);
  EXPECT_TRUE(std::all_of(seen.begin() + 39, seen.begin() + 71, [](std::uint8_t b) { return b == 0; }));
  // On the wire: the same message with the generator's bytes in their place.
  base::Bytes first = drain_output(**conn);
  // Drops the five-byte record header. Requiring equal sizes afterwards also shows that the hello
  // went out alone and in a single record.
  base::Bytes wire(first.begin() + 5, first.end());
  ASSERT_EQ(wire.size(), seen.size());
  EXPECT_TRUE(std::all_of(wire.begin() + 39, wire.begin() + 71, [](std::uint8_t b) { return b == 0xab; }));
  // Putting the zeros back must give exactly the message the hook saw, so the id is the single
  // difference between the two.
  std::fill(wire.begin() + 39, wire.begin() + 71, 0);
  EXPECT_EQ(wire, seen);

  // A retry echoing the generated id is accepted; the second hello repeats it.
  Server server(identity());
  // The server reads the first hello so that its retry echoes the generated id. A retry with any
  // other id would be refused, as `RetryWithAnotherSessionId` shows.
  ASSERT_TRUE(server.read_client_hello(first));
  server.send_plain(hs(server.retry(NamedGroup::secp384r1)));
  ASSERT_FALSE(feed(**conn, server.take_output()));
  base::Bytes second = drain_output(**conn);
  // The compatibility record, then the second ClientHello.
  ASSERT_GT(second.size(), 6u);
  EXPECT_EQ(base::Bytes(second.begin(), second.begin() + 6), (base::Bytes{20, 3, 3, 0, 1, 1}));
  // A new server object reads the second hello as if it were a first one, which keeps its parsed
  // form apart from that of the first.
  Server again(identity());
  // The six bytes skipped are the compatibility record checked above: a five-byte header and a
  // body of one byte.
  ASSERT_TRUE(again.read_client_hello(base::ByteView(second).subspan(6)));
  EXPECT_EQ(again.client_hello().session_id, msgs::SessionId(base::Bytes(32, 0xab)));
  ASSERT_TRUE(again.client_hello().extensions->key_share);
  // After a retry the client must replace its earlier shares with a single one for the group that
  // was asked for.
  ASSERT_EQ(again.client_hello().extensions->key_share->size(), 1u);
  EXPECT_EQ(again.client_hello().extensions->key_share->front().group, NamedGroup::secp384r1);
  EXPECT_EQ(calls, 1);
}

TEST(TlsClientHello, FailedConstructionDropsTheGeneratorUncalled) {
  auto config = pinned_config(identity().cert_der);
  // A fragment size the client refuses as too small, so construction fails on the config and not
  // on anything to do with the hook.
  config->max_fragment_size = 31;
  int calls = 0;
  tls::SessionIdGenerator generator = [&calls](base::ByteView) {
    ++calls;
    return std::array<std::uint8_t, 32>{};
  };
  auto conn = tls::client_connection_new_with_session_id(config, localhost_name(), msgs::alpn_extension_input({}),
                                                         std::move(generator));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), TlsError(TlsError::Kind::BadMaxFragmentSize));
  // The limit is checked before the hook is called. A generator with side effects therefore sees
  // no hello for a connection that does not come to exist.
  EXPECT_EQ(calls, 0);
}

// ---- X25519MLKEM768 ---------------------------------------------------------------------

// A client on the backend provider, whose first group is the hybrid.
std::unique_ptr<tls::ClientConnection> hybrid_client(Server& server) {
  // The provider is given to `pinned_config` explicitly, because the tests above use its default,
  // where the first share offered is not the hybrid.
  auto provider = std::make_shared<tls::CryptoProvider>(tls::crypto::backend_crypto_provider());
  auto config = pinned_config(identity().cert_der, provider);
  if (!config) return nullptr;
  auto conn = tls::client_connection_new(config, localhost_name());
  // The server passed in has read the client's hello by the time this returns, so callers can
  // inspect it or answer at once. Any failure on the way gives a null pointer, which callers must
  // check.
  if (!conn || !server.read_client_hello(drain_output(**conn))) return nullptr;
  return std::move(*conn);
}

TEST(HybridKeyExchange, HelloOffersTheHybridShareAndItsX25519Half) {
  Server server(identity());
  auto conn = hybrid_client(server);
  ASSERT_TRUE(conn);
  const auto& shares = *server.client_hello().extensions->key_share;
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].group, NamedGroup::X25519MLKEM768);
  // 1216 = 1184 + 32: the ML-KEM-768 encapsulation key followed by an X25519 public key.
  ASSERT_EQ(shares[0].payload.size(), 1216u);
  EXPECT_EQ(shares[1].group, NamedGroup::X25519);
  ASSERT_EQ(shares[1].payload.size(), 32u);
  // The separate X25519 share must repeat the last 32 bytes of the hybrid one, from offset 1184.
  // The client sends the same key twice and does not generate a second one.
  EXPECT_TRUE(std::equal(shares[1].payload.begin(), shares[1].payload.end(), shares[0].payload.begin() + 1184));
  EXPECT_EQ(server.client_hello().extensions->supported_groups->front(), NamedGroup::X25519MLKEM768);
}

// The server takes either share; both handshakes complete and carry data.
TEST(HybridKeyExchange, FullHandshakeOverTheHybridOrItsClassicalHalf) {
  // The number is the position of the share in the client's hello, 0 for the hybrid and 1 for
  // X25519, as the test above establishes.
  for (std::size_t share : {0u, 1u}) {
    SCOPED_TRACE(share == 0 ? "X25519MLKEM768" : "X25519");
    Server server(identity());
    auto conn = hybrid_client(server);
    ASSERT_TRUE(conn);
    auto sh = server.server_hello(share);
    // The server's hybrid share differs in size from the client's: a 1088-byte ciphertext and a
    // 32-byte key make 1120.
    EXPECT_EQ(sh.extensions->key_share->payload.size(), share == 0 ? 1120u : 32u);
    server.send_plain(hs(sh));
    server.send_ccs();
    server.enter_handshake_keys();
    // Sends the rest of the server's flight in one call, through its Finished, which is why the
    // application keys can be entered once the client has taken it.
    server.send_authentication();
    ASSERT_FALSE(feed(*conn, server.take_output()));
    EXPECT_FALSE(conn->is_handshaking());
    EXPECT_EQ(conn->data().kx_group, share == 0 ? NamedGroup::X25519MLKEM768 : NamedGroup::X25519);
    EXPECT_TRUE(conn->data().kx_completed);
    server.enter_traffic_keys();
    server.send_application_data(base::as_bytes("pq"));
    ASSERT_FALSE(feed(*conn, server.take_output()));
    std::uint8_t buf[4];
    EXPECT_EQ(conn->read_plaintext(buf), 2u);
  }
}

// A share that cannot hold a 1088-byte ciphertext and a 32-byte key, or
// one whose ciphertext was tampered with (implicit rejection gives another
// secret, so the server's Finished no longer verifies).
TEST(HybridKeyExchange, ServerSharesOfTheWrongLengthOrContentAreRefused) {
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> edit;
    TlsError error;
  };
  // The server's good share has 1120 bytes, so one byte less or more gives 1119 and 1121. Both
  // must be refused on length, before any decapsulation.
  for (const Case& c : {Case{"1119 bytes", [](base::Bytes& b) { b.pop_back(); },
                             misbehaved(PeerMisbehaved::InvalidKeyShare)},
                        Case{"1121 bytes", [](base::Bytes& b) { b.push_back(0); },
                             misbehaved(PeerMisbehaved::InvalidKeyShare)},
                        Case{"tampered ciphertext", [](base::Bytes& b) { b[10] ^= 1; },
                             TlsError(TlsError::Kind::DecryptError)}}) {
    SCOPED_TRACE(c.name);
    Server server(identity());
    auto conn = hybrid_client(server);
    ASSERT_TRUE(conn);
    auto sh = server.server_hello(0);
    // The edit comes after the server has computed its own secret, so the server goes on with the
    // keys of the unedited share. Byte 10 lies in the ciphertext, which takes the first 1088
    // bytes; the client derives other handshake keys and cannot open what the server sends next.
    c.edit(sh.extensions->key_share->payload);
    server.send_plain(hs(sh));
    server.send_ccs();
    server.enter_handshake_keys();
    server.send_authentication();
    auto error = feed(*conn, server.take_output());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error) << error->display();
  }
}

}  // namespace
}  // namespace zelmio::tests
