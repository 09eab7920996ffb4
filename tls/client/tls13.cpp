// The TLS 1.3 client handshake after the ServerHello: handshake keys,
// EncryptedExtensions, the server's certificate and its signature, and the
// server Finished with our last flight. The established connection lives in
// tls13_traffic.cpp.

#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.h"
#include "tls/client/early_data.h"
#include "tls/client/hs.h"
#include "tls/client/quic.h"
#include "tls/client/tls13_traffic.h"

namespace zelmio::tls {

namespace {

using ET = ExtensionType;
using tls13::KeySchedule;
using tls13::SecretKind;

// Upper bound on the declared size of a decompressed server Certificate. take_compressed checks it
// before allocating, so a tiny message cannot claim a huge output: 65536 is still accepted, 65537
// is refused.
constexpr std::uint32_t kMaxCompressedCertificate = 65536;

TlsError fatal(CommonState& common, AlertDescription alert, TlsError error) {
  return common.send_fatal_alert(alert, std::move(error));
}

// Hands a secret to the configured key log. Two filters apply first: the kind must have a log
// label, and the log must want that label. Log entries are keyed by client random, so callers must
// pass the random of the hello that was actually negotiated.
void log_secret(const ClientConfig& config, SecretKind kind, const msgs::Random& client_random,
                const HashBlock& secret) {
  auto label = tls13::key_log_label(kind);
  if (label && config.key_log->wants_label(*label)) config.key_log->log(*label, client_random.bytes, secret.view());
}

// Splits the two-byte code point and tests both halves, which drops SHA-1 and PKCS#1 v1.5 schemes.
// For example, 0x0403 (ECDSA P-256 with SHA-256) passes, 0x0401 fails on its low byte, and 0x0203
// fails on its high byte. RSA-PSS 0x0804 passes.
bool usable_in_tls13(SignatureScheme scheme) {
  auto code = code_of(scheme);
  return (code >> 8) > 3 && (code & 0xff) > 2;
}

// The signed content of a CertificateVerify (RFC 8446 section 4.4.3).
base::Bytes verify_content(std::string_view context, const HashBlock& transcript_hash) {
  // The layout is 64 spaces, the context text, one zero byte, then the hash. With a 33-character
  // context and a SHA-256 transcript that makes 64 + 33 + 1 + 32 = 130 bytes. The context differs
  // for client and server, so a signature from one side does not verify as the other's.
  base::Bytes out(64, 0x20);
  auto text = base::as_bytes(context);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  auto h = transcript_hash.view();
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

// What every encrypted-phase state carries.
struct Tls13Handshake {
  std::shared_ptr<const ClientConfig> config;
  ServerName server_name;
  OfferedHello hello;
  // Not owned. It points at the suite given to tls13_handle_server_hello, which must outlive the
  // handshake.
  const Tls13CipherSuite* suite;
  // Running hash over the handshake messages. Each state adds messages in wire order, and whether
  // current() is read before or after an add decides what a MAC, signature or secret covers.
  HandshakeHash transcript;
  KeySchedule key_schedule;
  // Kept after the handshake keys are set up because it also keys our Finished and is handed to
  // the early-data code.
  HashBlock client_handshake_secret;
  // Kept so that ExpectFinished can compute the MAC the server's Finished must carry.
  HashBlock server_handshake_secret;
  // Identifies this connection in the key log. When the server accepted ECH this is the inner
  // hello's random, not the one sent in the clear.
  msgs::Random client_random;
  // After a refused ECH offer: the public name the server's certificate
  // must be valid for, and the configurations it offered for a retry.
  std::optional<ServerName> ech_outer_name = {};
  std::optional<std::vector<msgs::EchConfig>> ech_retry_configs = {};
};

// ---- the server Finished and our last flight ----------------------------------

class ExpectFinished final : public HandshakeState {
 public:
  // Reached either from ExpectCertificateVerify with the plan for answering a certificate request,
  // or straight from ExpectEncryptedExtensions with a default plan when a session is resumed.
  ExpectFinished(Tls13Handshake hs, ClientAuthPlan client_auth)
      : hs_(std::move(hs)), client_auth_(std::move(client_auth)) {}

  // Checks the server's Finished, builds and sends our last flight, then moves to application
  // keys. Four transcript snapshots drive it: h1 before the server's Finished, h2 right after it,
  // h3 before our own Finished and h4 after it. Moving any snapshot across an add yields values
  // the server will not agree with.
  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    // Ownership moves into a local so that this object, whose members are used throughout, lives
    // until the function returns.
    auto keep_alive = std::move(self);
    const auto* message = handshake_of(m, HandshakeType::Finished);
    if (!message) {
      return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::Finished}));
    }
    CommonState& common = cx.common;
    const ClientConfig& config = *hs_.config;
    const Tls13CipherSuite& suite = *hs_.suite;
    const auto& finished = std::get<msgs::FinishedBody>(message->parsed.body);

    // Taken before the Finished is added, since its MAC covers the messages up to but not
    // including itself.
    HashBlock h1 = hs_.transcript.current();
    HashBlock expected = tls13::tls13_sign_finished(suite, hs_.server_handshake_secret, h1.view());
    if (!base::equal_in_constant_time(expected.view(), finished.verify_data.bytes())) {
      return tls_fail(fatal(common, AlertDescription::DecryptError, TlsError::Kind::DecryptError));
    }
    hs_.transcript.add(*message);
    // The application and exporter secrets are bound to this point, through the server's Finished.
    // It must be read before early_data::finish and our certificate messages, which come later in
    // the handshake.
    HashBlock h2 = hs_.transcript.current();
    // Runs before our flight is built, so that anything it contributes to the transcript precedes
    // our Certificate and is covered by h3.
    early_data::finish(cx, hs_.transcript, suite, hs_.client_handshake_secret);

    base::Bytes flight;
    bool ech_rejected = cx.data.ech_outcome == EchOutcome::EchRejected;
    auto sent = client_certificate_messages(flight, ech_rejected);
    if (!sent) return tls_fail(sent.error());
    HashBlock h3 = hs_.transcript.current();

    // Advances the schedule from the handshake stage to the master stage, which takes no new key
    // material in TLS 1.3. The derivations below, including the resumption secret, need this step
    // done first.
    hs_.key_schedule.input_empty();
    tls13::TrafficSecrets secrets;
    secrets.suite = &suite;
    secrets.client = hs_.key_schedule.derive(SecretKind::ClientApplicationTrafficSecret, h2.view());
    log_secret(config, SecretKind::ClientApplicationTrafficSecret, hs_.client_random, secrets.client);
    secrets.server = hs_.key_schedule.derive(SecretKind::ServerApplicationTrafficSecret, h2.view());
    log_secret(config, SecretKind::ServerApplicationTrafficSecret, hs_.client_random, secrets.server);
    secrets.exporter = hs_.key_schedule.derive(SecretKind::ExporterMasterSecret, h2.view());
    log_secret(config, SecretKind::ExporterMasterSecret, hs_.client_random, secrets.exporter);

    // Uses the client handshake secret, not the new application secret, and covers everything up
    // to our own Finished, including a Certificate and CertificateVerify if they were added.
    HashBlock verify_data = tls13::tls13_sign_finished(suite, hs_.client_handshake_secret, h3.view());
    msgs::HandshakeMessagePayload ours{
        msgs::FinishedBody{msgs::PayloadBytes(base::Bytes(verify_data.view().begin(), verify_data.view().end()))}};
    handshake_flight_add(flight, hs_.transcript, ours);
    // The flight has to leave before the application encrypter is installed below, because the
    // server expects our Finished under the handshake keys.
    common.send_msg(msgs::TlsMessage{ProtocolVersion::Tls13, msgs::HandshakeFlight{std::move(flight)}}, true);

    // The server has now proved itself over TLS 1.3, so a TLS 1.2 session remembered under this
    // name is dropped.
    config.resumption.session_store->session_cache_remove_tls12_session(hs_.server_name);
    // The server's Finished must be the last handshake data under the old keys. Leftover bytes of
    // another message would straddle the key change, so the connection ends before the new
    // decrypter is installed.
    if (!common.handshake_aligned) {
      return tls_fail(fatal(common, AlertDescription::UnexpectedMessage,
                            TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment)));
    }
    // Includes our own Finished, as the resumption master secret requires; the other application
    // secrets use h2.
    HashBlock h4 = hs_.transcript.current();
    if (common.quic_mode) {
      quic::set_secrets(common.quic_traffic_secrets, common, suite, secrets.client, secrets.server);
    } else {
      tls13::tls13_install_decrypter(suite, secrets.server, common.records);
      tls13::tls13_install_encrypter(suite, secrets.client, common.records);
    }
    HashBlock resumption_master = hs_.key_schedule.derive(SecretKind::ResumptionMasterSecret, h4.view());
    common.start_traffic(&cx.pending_plaintext);
    // A refused ECH offer still runs the handshake to this point, so the retry configurations are
    // reported only after the server's Finished has verified. The alert comes after the key
    // switch, and no traffic state is returned.
    if (ech_rejected) {
      return tls_fail(common.send_fatal_alert(
          AlertDescription::EncryptedClientHelloRequired,
          TlsError::peer_incompatible(
              PeerIncompatible::server_rejected_encrypted_client_hello(std::move(hs_.ech_retry_configs)))));
    }
    if (common.quic_mode) {
      return quic::make_traffic(hs_.config, hs_.server_name, std::move(secrets), std::move(resumption_master));
    }
    return make_tls13_traffic(hs_.config, hs_.server_name, std::move(secrets), std::move(resumption_master));
  }

 private:
  // Appends our answer to a CertificateRequest to the flight and the transcript: nothing if there
  // was no request, an empty Certificate if we have none to give, or a Certificate followed by a
  // CertificateVerify. A signing failure is returned to the caller, which then sends none of the
  // flight.
  TlsVoid client_certificate_messages(base::Bytes& flight, bool ech_rejected) {
    using K = ClientAuthPlan::Kind;
    if (client_auth_.kind == K::NoRequest) return {};
    // Our certificate is not shown to a server that refused the inner hello.
    if (ech_rejected && client_auth_.kind == K::SendCertificate) {
      // The kind becomes EmptyCertificate rather than NoRequest because the server did ask and
      // still waits for a Certificate message. Changing it here also makes the later checks skip
      // the entries and the signature, so the reset signer is not touched.
      client_auth_.kind = K::EmptyCertificate;
      client_auth_.certified_key.reset();
      client_auth_.signer.reset();
      client_auth_.compressor.reset();
    }
    msgs::Tls13CertificatePayload certificate;
    // The request's context is echoed so the server can match the answer to its request.
    certificate.context = client_auth_.request_context;
    if (client_auth_.kind == K::SendCertificate) {
      for (const auto& der : client_auth_.certified_key->cert) {
        // The entry borrows the DER bytes; certified_key stays held by client_auth_ while the
        // message is encoded into the flight.
        certificate.entries.push_back(msgs::CertEntry{msgs::PayloadBytes::borrowed(der), std::nullopt});
      }
    }
    // Must come before the signature is made: the signed content hashes the transcript including
    // this Certificate, in the compressed form if that is what was sent.
    handshake_flight_add(flight, hs_.transcript, certificate_message(std::move(certificate)));
    // An empty Certificate has no key to prove possession of, so no CertificateVerify follows it.
    if (client_auth_.kind != K::SendCertificate) return {};
    base::Bytes content = verify_content("TLS 1.3, client CertificateVerify", hs_.transcript.current());
    auto signature = client_auth_.signer->sign(content);
    if (!signature) return tls_fail(signature.error());
    msgs::HandshakeMessagePayload verify{
        msgs::CertificateVerifyBody{msgs::DigitallySigned{client_auth_.signer->scheme(), std::move(*signature)}}};
    handshake_flight_add(flight, hs_.transcript, verify);
    return {};
  }

  // Our Certificate, or its compressed form when the server asked for an
  // algorithm we have and compression works; compression never fails the
  // handshake.
  msgs::HandshakeMessagePayload certificate_message(msgs::Tls13CertificatePayload certificate) {
    if (!client_auth_.compressor || !hs_.config->compression_cache) {
      return msgs::HandshakeMessagePayload{std::move(certificate)};
    }
    // Builds the plain Certificate body, context first and then the entries, as the input to
    // compression. The server recovers these same bytes and reads them as an ordinary Certificate.
    base::Bytes body;
    msgs::payload_u8_encode(certificate.context, body);
    msgs::certificate_entries_encode(certificate.entries, body);
    // The last argument tells the cache whether the body carries a request context, which makes it
    // specific to one request rather than reusable between connections.
    auto entry = hs_.config->compression_cache->compression_for(*client_auth_.compressor, body,
                                                                !certificate.context.empty());
    if (!entry) return msgs::HandshakeMessagePayload{std::move(certificate)};
    return msgs::HandshakeMessagePayload{msgs::CompressedCertBody{
        entry->algorithm, static_cast<std::uint32_t>(entry->original.size()), msgs::PayloadBytes(entry->compressed)}};
  }

  Tls13Handshake hs_;
  ClientAuthPlan client_auth_;
};

// ---- the server's certificate and its signature ----------------------------------

class ExpectCertificateVerify final : public HandshakeState {
 public:
  ExpectCertificateVerify(Tls13Handshake hs, ClientAuthPlan client_auth, std::vector<base::Bytes> chain,
                          base::Bytes ocsp)
      : hs_(std::move(hs)), client_auth_(std::move(client_auth)), chain_(std::move(chain)), ocsp_(std::move(ocsp)) {}

  // Verifies the chain first and the signature second, both against the leaf certificate. Only
  // when both pass is the chain published in peer_certificates and the message added to the
  // transcript.
  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    const auto* message = handshake_of(m, HandshakeType::CertificateVerify);
    if (!message) {
      return tls_fail(
          inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::CertificateVerify}));
    }
    CommonState& common = cx.common;
    const ClientConfig& config = *hs_.config;
    // The code below takes begin() + 1 and front(), both undefined on an empty vector, so this
    // check has to stay ahead of them.
    if (chain_.empty()) return tls_fail(TlsError::Kind::NoCertificatesPresented);
    auto now = config.time_source->current_time();
    if (!now) return tls_fail(TlsError::Kind::FailedToGetCurrentTime);
    // Views of everything after the leaf, in the order received: a chain of three gives two
    // intermediates, a chain of one gives none. They point into chain_, which must not be moved
    // until verification is over.
    std::vector<base::ByteView> intermediates(chain_.begin() + 1, chain_.end());
    // After a refused ECH offer the server answered the outer hello, so its certificate is checked
    // against the public name from the ECH configuration, not the name the application asked for.
    const ServerName& name = hs_.ech_outer_name ? *hs_.ech_outer_name : hs_.server_name;
    auto cert_ok = config.server_verifier->verify_server_cert(chain_.front(), intermediates, name, ocsp_, *now);
    if (!cert_ok) return tls_fail(common.send_cert_verify_error_alert(cert_ok.error()));
    // The hash here ends with the server's Certificate. Adding the CertificateVerify first would
    // change the hash and make every signature fail.
    base::Bytes content = verify_content("TLS 1.3, server CertificateVerify", hs_.transcript.current());
    const auto& signed_value = std::get<msgs::CertificateVerifyBody>(message->parsed.body).signed_value;
    auto sig_ok = config.server_verifier->verify_tls13_signature(content, chain_.front(), signed_value);
    if (!sig_ok) return tls_fail(common.send_cert_verify_error_alert(sig_ok.error()));
    common.peer_certificates = std::move(chain_);
    hs_.transcript.add(*message);
    return std::make_unique<ExpectFinished>(std::move(hs_), std::move(client_auth_));
  }

 private:
  Tls13Handshake hs_;
  ClientAuthPlan client_auth_;
  std::vector<base::Bytes> chain_;
  base::Bytes ocsp_;
};

// Certificate, optionally preceded by one CertificateRequest, in its plain or
// (when offered) compressed form.
class ExpectCertificate final : public HandshakeState {
 public:
  // The two flags say which messages besides a plain Certificate are acceptable now. The state is
  // first built with request_allowed true, and again with it false after a CertificateRequest, so
  // a second request is refused.
  ExpectCertificate(Tls13Handshake hs, bool request_allowed, bool compressed_allowed, ClientAuthPlan client_auth)
      : hs_(std::move(hs)), request_allowed_(request_allowed), compressed_allowed_(compressed_allowed),
        client_auth_(std::move(client_auth)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    CommonState& common = cx.common;
    if (const auto* message = handshake_of(m, HandshakeType::Certificate)) {
      hs_.transcript.add(*message);
      return take_certificate(common, std::get<msgs::Tls13CertificatePayload>(message->parsed.body));
    }
    if (request_allowed_) {
      if (const auto* message = handshake_of(m, HandshakeType::CertificateRequest)) return certificate_request(cx, *message);
    }
    if (compressed_allowed_) {
      if (const auto* message = handshake_of(m, HandshakeType::CompressedCertificate)) {
        // The compressed message goes into the transcript before it is unpacked, and the recovered
        // Certificate is not added, so the message counts once.
        hs_.transcript.add(*message);
        return take_compressed(common, std::get<msgs::CompressedCertBody>(message->parsed.body));
      }
    }
    // Mirrors the branches above so that the error names exactly what this state would have
    // accepted. Keep the two in step when adding a message type.
    std::vector<HandshakeType> expected{HandshakeType::Certificate};
    if (request_allowed_) expected.push_back(HandshakeType::CertificateRequest);
    if (compressed_allowed_) expected.push_back(HandshakeType::CompressedCertificate);
    return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::Handshake}, std::move(expected)));
  }

 private:
  // Shared end of the plain and compressed paths. It expects the message to be in the transcript
  // already, and copies the certificates out because they must outlast the message. An empty list
  // passes here and is turned down by ExpectCertificateVerify.
  TlsResult<std::unique_ptr<HandshakeState>> take_certificate(CommonState& common,
                                                              const msgs::Tls13CertificatePayload& body) {
    // A request context belongs to a client's answer to a CertificateRequest; a server's
    // Certificate in the handshake must leave it empty.
    if (!body.context.empty()) {
      return tls_fail(fatal(common, AlertDescription::DecodeError,
                            TlsError::invalid_message(InvalidMessageKind::InvalidCertRequest)));
    }
    base::Bytes ocsp;
    // Only the first entry's OCSP response is kept, the one for the server's own certificate.
    // Without one, ocsp stays empty.
    if (!body.entries.empty() && body.entries.front().ocsp_response) ocsp = *body.entries.front().ocsp_response;
    std::vector<base::Bytes> chain;
    chain.reserve(body.entries.size());
    for (const auto& entry : body.entries) chain.push_back(entry.cert.to_vec());
    return std::make_unique<ExpectCertificateVerify>(std::move(hs_), std::move(client_auth_), std::move(chain),
                                                     std::move(ocsp));
  }

  // RFC 8879: the Certificate inside is read as if it had come plain; the
  // transcript holds the compressed message as received.
  TlsResult<std::unique_ptr<HandshakeState>> take_compressed(CommonState& common,
                                                             const msgs::CompressedCertBody& body) {
    const CertDecompressor* decompressor = nullptr;
    for (const auto& d : hs_.config->certificate_decompressors) {
      if (d->algorithm() == body.algorithm) {
        decompressor = d.get();
        break;
      }
    }
    if (!decompressor) {
      return tls_fail(fatal(common, AlertDescription::BadCertificate,
                            TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedCertCompression)));
    }
    // The length is the server's claim and sizes the buffer below, so it is checked before the
    // allocation.
    if (body.uncompressed_length > kMaxCompressedCertificate) {
      return tls_fail(fatal(common, AlertDescription::BadCertificate,
                            TlsError::invalid_message(InvalidMessageKind::MessageTooLarge)));
    }
    // The buffer has exactly the declared length, and the decompressor writes into it rather than
    // growing it.
    base::Bytes plain(body.uncompressed_length, 0);
    if (!decompressor->decompress(body.compressed.bytes(), plain)) {
      return tls_fail(fatal(common, AlertDescription::BadCertificate,
                            TlsError::peer_misbehaved(PeerMisbehaved::InvalidCertCompression)));
    }
    msgs::ByteReader reader(plain);
    auto decoded = msgs::certificate_entries_decode(reader);
    if (decoded) {
      // Bytes left after the entries make the message malformed. The error is folded into decoded
      // so that both kinds of failure send the same alert below.
      if (auto rest = reader.expect_empty("Certificate"); !rest) decoded = std::unexpected(rest.error());
    }
    if (!decoded) {
      return tls_fail(fatal(common, AlertDescription::BadCertificate, TlsError::invalid_message(decoded.error())));
    }
    return take_certificate(common, *decoded);
  }

  // Works out our answer to the request but sends nothing: the plan travels through the following
  // states and is carried out in ExpectFinished, after the server has been authenticated.
  TlsResult<std::unique_ptr<HandshakeState>> certificate_request(HandshakeContext& cx,
                                                                 const msgs::HandshakeMessage& message) {
    CommonState& common = cx.common;
    hs_.transcript.add(message);
    const auto& body = std::get<msgs::Tls13CertificateRequestPayload>(message.parsed.body);
    if (!body.context.empty()) {
      return tls_fail(fatal(common, AlertDescription::DecodeError,
                            TlsError::invalid_message(InvalidMessageKind::InvalidCertRequest)));
    }
    // Keeps the server's order while filtering. An offer of 0x0401 and 0x0804 leaves only 0x0804.
    // A missing extension and a list with nothing usable both leave this empty and end the
    // handshake.
    std::vector<SignatureScheme> schemes;
    if (body.extensions.signature_algorithms) {
      for (auto s : *body.extensions.signature_algorithms) {
        if (usable_in_tls13(s)) schemes.push_back(s);
      }
    }
    if (schemes.empty()) {
      return tls_fail(fatal(common, AlertDescription::HandshakeFailure,
                            TlsError::peer_incompatible(PeerIncompatible::Kind::NoCertificateRequestSignatureSchemesInCommon)));
    }
    // Null means the server named no authorities, which is different from a list that none of our
    // certificates match.
    const auto* authorities =
        body.extensions.certificate_authorities ? &*body.extensions.certificate_authorities : nullptr;
    std::shared_ptr<const CertCompressor> compressor;
    if (body.extensions.compress_certificate) {
      const auto& wanted = *body.extensions.compress_certificate;
      // Our configured order decides, not the server's: the first of our compressors that the
      // server also listed wins. With no match the compressor stays null and the Certificate goes
      // out plain.
      for (const auto& c : hs_.config->certificate_compressors) {
        if (std::find(wanted.begin(), wanted.end(), c->algorithm()) != wanted.end()) {
          compressor = c;
          break;
        }
      }
    }
    ClientAuthPlan plan = resolve_client_auth(*hs_.config->client_cert_resolver, authorities, schemes, body.context,
                                              std::move(compressor));
    // Back to the same state with the request used up; whether a compressed Certificate is allowed
    // is unchanged.
    return std::make_unique<ExpectCertificate>(std::move(hs_), false, compressed_allowed_, std::move(plan));
  }

  Tls13Handshake hs_;
  bool request_allowed_;
  bool compressed_allowed_;
  ClientAuthPlan client_auth_;
};

// ---- EncryptedExtensions ------------------------------------------------------------

class ExpectEncryptedExtensions final : public HandshakeState {
 public:
  ExpectEncryptedExtensions(Tls13Handshake hs, std::optional<StoredTls13Ticket> resuming)
      : hs_(std::move(hs)), resuming_(std::move(resuming)) {}

  // Validates the server's encrypted extensions, then chooses the path: a resumed session goes
  // straight to the server's Finished, a full handshake waits for a Certificate.
  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    const auto* message = handshake_of(m, HandshakeType::EncryptedExtensions);
    if (!message) {
      return tls_fail(
          inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::EncryptedExtensions}));
    }
    CommonState& common = cx.common;
    const ClientConfig& config = *hs_.config;
    hs_.transcript.add(*message);
    const auto& ext = *std::get<msgs::EncryptedExtensionsBody>(message->parsed.body).extensions;
    // The server may only answer extensions we sent. With ECH accepted, the list compared against
    // is the inner hello's, put in place by tls13_handle_server_hello.
    if (server_sent_unsolicited_extensions(hs_.hello.sent_extension_types, ext, {})) {
      return tls_fail(fatal(common, AlertDescription::UnsupportedExtension,
                            TlsError::peer_misbehaved(PeerMisbehaved::UnsolicitedEncryptedExtension)));
    }
    // These may well have been offered, so the unsolicited check would let them through, but they
    // belong in other messages or in older protocol versions.
    static const ET forbidden[] = {ET::KeyShare,       ET::PreSharedKey,      ET::SupportedVersions,
                                   ET::ECPointFormats, ET::SessionTicket,     ET::RenegotiationInfo,
                                   ET::ExtendedMasterSecret};
    if (msgs::server_extensions_contains_any(ext, forbidden)) {
      return tls_fail(fatal(common, AlertDescription::UnsupportedExtension,
                            TlsError::peer_misbehaved(PeerMisbehaved::DisallowedEncryptedExtension)));
    }
    auto alpn = process_alpn_choice(common, hs_.hello.offered_alpn, ext.alpn_protocols);
    if (!alpn) return tls_fail(alpn.error());
    if (auto quic_ok = quic::check_encrypted_extensions(common, hs_.hello.offered_alpn, ext); !quic_ok) {
      return tls_fail(quic_ok.error());
    }
    auto wrong_type = [](bool wanted, const std::optional<CertificateType>& got) {
      // An absent extension fails too: an empty optional compares unequal to RawPublicKey. Silence
      // means X.509 certificates, which a side limited to raw public keys cannot use.
      return wanted && got != CertificateType::RawPublicKey;
    };
    if (wrong_type(config.client_cert_resolver->raw_public_keys_only(), ext.client_certificate_types) ||
        wrong_type(config.server_verifier->requires_raw_public_keys(), ext.server_certificate_types)) {
      return tls_fail(fatal(common, AlertDescription::HandshakeFailure,
                            TlsError::peer_incompatible(PeerIncompatible::Kind::IncorrectCertificateTypeExtension)));
    }
    if (ext.encrypted_client_hello) {
      if (cx.data.ech_outcome == EchOutcome::EchNotOffered || cx.data.ech_outcome == EchOutcome::EchAccepted) {
        return tls_fail(fatal(common, AlertDescription::UnsupportedExtension,
                              TlsError::peer_misbehaved(PeerMisbehaved::UnsolicitedEchExtension)));
      }
      // The configurations are only stored here; ExpectFinished reports them once the handshake
      // has verified.
      if (cx.data.ech_outcome == EchOutcome::EchRejected) hs_.ech_retry_configs = *ext.encrypted_client_hello;
    }
    // The pre-shared key authenticates the server, so no Certificate or CertificateVerify follows.
    // The peer certificates reported are those saved with the ticket.
    if (resuming_) {
      early_data::on_encrypted_extensions(cx, ext.early_data, *hs_.suite, hs_.client_handshake_secret);
      common.peer_certificates = resuming_->common.server_cert_chain;
      cx.data.handshake_shape = HandshakeShape::Resumed;
      return std::make_unique<ExpectFinished>(std::move(hs_), ClientAuthPlan{});
    }
    if (ext.early_data) return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::EarlyDataExtensionWithoutResumption));
    // A shape recorded earlier in the handshake is kept rather than overwritten with Full.
    if (!cx.data.handshake_shape) cx.data.handshake_shape = HandshakeShape::Full;
    bool compressed = hs_.hello.offered_compression;
    return std::make_unique<ExpectCertificate>(std::move(hs_), true, compressed, ClientAuthPlan{});
  }

 private:
  Tls13Handshake hs_;
  std::optional<StoredTls13Ticket> resuming_;
};

}  // namespace

// Turns the ServerHello into handshake keys: check the extensions and key share, settle
// resumption, mix in the shared secret, decide ECH, then derive and install. The order matters,
// because the secrets hash the transcript that the ECH decision selects, and everything later
// arrives encrypted under them.
TlsResult<std::unique_ptr<HandshakeState>> tls13_handle_server_hello(HandshakeContext& cx, ServerHelloInput in) {
  CommonState& common = cx.common;
  const auto& hello = *in.hello;
  const auto& ext = *hello.extensions;
  const ClientConfig& config = *in.input.config;
  const Tls13CipherSuite& suite = *in.suite;

  static const ET cleartext_forbidden[] = {
      ET::ECPointFormats,      ET::ServerName,       ET::SessionTicket,
      ET::RenegotiationInfo,   ET::ALProtocolNegotiation, ET::ClientCertificateType,
      ET::ServerCertificateType, ET::ExtendedMasterSecret, ET::StatusRequest,
      ET::TransportParameters, ET::TransportParametersDraft, ET::EarlyData,
      ET::EncryptedClientHello};
  // The ServerHello is sent in the clear, so extensions that belong in EncryptedExtensions, in the
  // Certificate or in TLS 1.2 are refused here even if we offered them.
  if (msgs::server_extensions_contains_any(ext, cleartext_forbidden)) {
    return tls_fail(fatal(common, AlertDescription::UnsupportedExtension,
                          TlsError::peer_misbehaved(PeerMisbehaved::UnexpectedCleartextExtension)));
  }
  if (!ext.key_share) {
    return tls_fail(fatal(common, AlertDescription::MissingExtension,
                          TlsError::peer_misbehaved(PeerMisbehaved::MissingKeyShare)));
  }
  const msgs::KeyShareEntry& server_share = *ext.key_share;
  bool with_component = false;
  // A different group is acceptable only when it is the classical part of our hybrid share and is
  // also configured for TLS 1.3. For example, a hybrid X25519MLKEM768 offer may be answered with
  // plain X25519. The recorded group name is then corrected to the one really used.
  if (server_share.group != in.key_share->group()) {
    auto component = in.key_share->hybrid_component();
    if (component && component->first == server_share.group) {
      if (auto group = find_kx_group(config, server_share.group, ProtocolVersion::Tls13)) {
        cx.data.kx_group = group->name();
        with_component = true;
      }
    }
    if (!with_component) {
      return tls_fail(fatal(common, AlertDescription::IllegalParameter,
                            TlsError::peer_misbehaved(PeerMisbehaved::WrongGroupForKeyShare)));
    }
  }

  std::optional<StoredTls13Ticket> resuming;
  std::optional<KeySchedule> schedule;
  if (ext.pre_shared_key && in.early_key_schedule) {
    const StoredTls13Ticket* ticket = in.input.resuming ? in.input.resuming->tls13() : nullptr;
    if (!ticket) return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedPsk));
    // The early key schedule is bound to the ticket's hash. A ticket from TLS_AES_128_GCM_SHA256
    // can resume under TLS_CHACHA20_POLY1305_SHA256, but not under TLS_AES_256_GCM_SHA384.
    if (ticket->suite->hash != suite.hash) {
      return tls_fail(fatal(common, AlertDescription::IllegalParameter,
                            TlsError::peer_misbehaved(PeerMisbehaved::ResumptionOfferedWithIncompatibleCipherSuite)));
    }
    bool early_data = cx.data.early_data_state == EarlyDataState::Ready ||
                      cx.data.early_data_state == EarlyDataState::Accepted;
    // Early data is already protected with the ticket's own suite, so matching the hash is not
    // enough; the suite has to be identical.
    if (early_data && ticket->suite->suite != suite.suite) {
      return tls_fail(fatal(common, AlertDescription::IllegalParameter,
                            TlsError::peer_misbehaved(PeerMisbehaved::EarlyDataOfferedWithVariedCipherSuite)));
    }
    // The value is an index into the keys we offered. Index 0, the single ticket, is the one
    // accepted.
    if (*ext.pre_shared_key != 0) {
      return tls_fail(fatal(common, AlertDescription::IllegalParameter,
                            TlsError::peer_misbehaved(PeerMisbehaved::SelectedInvalidPsk)));
    }
    schedule = std::move(in.early_key_schedule);
    resuming = *ticket;
  } else {
    // Without the pre-shared key the server cannot read early data, so it is rejected before a
    // fresh schedule replaces the early one.
    cx.data.early_data_state = EarlyDataState::Rejected;
    early_data::reject(cx);
    schedule = KeySchedule::without_psk(suite);
  }
  cx.data.kx_completed = true;

  // The shared secret goes in after the pre-shared key stage, on whichever schedule was chosen
  // above. The hybrid case uses only the classical half of our share, so its secret is fed in
  // directly.
  if (with_component) {
    auto secret = in.key_share->complete_hybrid_component(server_share.payload);
    if (!secret) return tls_fail(fatal(common, AlertDescription::IllegalParameter, secret.error()));
    schedule->input_secret(secret->secret_bytes());
  } else {
    auto done = schedule->input_from_key_exchange(std::move(in.key_share), server_share.payload);
    if (!done) return tls_fail(fatal(common, AlertDescription::IllegalParameter, done.error()));
  }
  std::optional<HandshakeHash> inner_transcript;
  std::optional<ServerName> ech_outer_name;
  if (in.input.ech_state) {
    EchClientState& ech = *in.input.ech_state;
    // A refusal in the HelloRetryRequest stays a refusal.
    bool offered = cx.data.ech_outcome == EchOutcome::EchOffered;
    // Only an offer still open is tested for the acceptance signal.
    if (offered && ech_server_hello_accepts(ech, suite, in.server_hello_message)) {
      // On acceptance the handshake continues over the inner hello. Its saved bytes start a new
      // transcript under the negotiated hash, and the ServerHello is added since that buffer does
      // not yet hold it.
      inner_transcript.emplace(HandshakeHash::start(
          TranscriptBuffer{std::move(ech.inner_transcript), ech.keep_for_client_auth}, suite.hash));
      inner_transcript->add_message_bytes(in.server_hello_message);
      // From here on the inner hello is the real one: its random labels the key log and its
      // extension list decides what the server may send.
      in.input.client_random = ech.inner_random;
      in.input.hello.sent_extension_types = ech.sent_extensions;
      cx.data.ech_outcome = EchOutcome::EchAccepted;
    } else {
      ech_outer_name = ServerName{ech.outer_name};
      cx.data.ech_outcome = EchOutcome::EchRejected;
    }
    // Cleared once the outer name and the inner values have been taken out of it.
    in.input.ech_state.reset();
  }
  HandshakeHash& transcript = inner_transcript ? *inner_transcript : in.transcript;
  // Remembers the group the server picked, so a later connection to this name can offer it first.
  config.resumption.session_store->session_cache_set_kx_hint(in.input.server_name, server_share.group);
  // Handshake bytes left after the ServerHello would have arrived in the clear, yet belong after
  // the key change, so they are refused before any handshake key is installed.
  if (!common.handshake_aligned) {
    return tls_fail(fatal(common, AlertDescription::UnexpectedMessage,
                          TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment)));
  }

  // Covers the hellos through the ServerHello, on the inner transcript if ECH was accepted. Both
  // handshake secrets are derived from this one hash.
  HashBlock h = transcript.current();
  HashBlock client_secret = schedule->derive(SecretKind::ClientHandshakeTrafficSecret, h.view());
  log_secret(config, SecretKind::ClientHandshakeTrafficSecret, in.input.client_random, client_secret);
  HashBlock server_secret = schedule->derive(SecretKind::ServerHandshakeTrafficSecret, h.view());
  log_secret(config, SecretKind::ServerHandshakeTrafficSecret, in.input.client_random, server_secret);

  if (common.quic_mode) {
    quic::set_secrets(common.quic_handshake_secrets, common, suite, client_secret, server_secret);
  } else {
    tls13::tls13_install_decrypter(suite, server_secret, common.records);
    // With early data on, the early key goes on protecting until the server
    // has answered the offer.
    if (!early_data::enabled(cx.data)) tls13::tls13_install_encrypter(suite, client_secret, common.records);
  }
  // The dummy ChangeCipherSpec for middlebox compatibility goes out at most once, so it is skipped
  // if already sent with an earlier hello. QUIC has no such record.
  if (!in.input.compat_ccs_sent && !common.quic_mode) {
    common.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::ChangeCipherSpecPayload{}}, false);
  }
  // Gathers the lasting state by moving it out of the input, so the input's config, name and hello
  // must not be used after this. The transcript moved is the one ECH selected, and
  // ech_retry_configs stays unset until EncryptedExtensions.
  Tls13Handshake hs{std::move(in.input.config), std::move(in.input.server_name), std::move(in.input.hello),
                    &suite, std::move(transcript), std::move(*schedule), std::move(client_secret),
                    std::move(server_secret), in.input.client_random, std::move(ech_outer_name)};
  return std::make_unique<ExpectEncryptedExtensions>(std::move(hs), std::move(resuming));
}

}  // namespace zelmio::tls
