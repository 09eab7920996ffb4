// The TLS 1.2 client handshake (RFC 5246 with the ECDHE key exchange of
// RFC 8422 and the extended master secret of RFC 7627): the checks on the
// ServerHello and the resumption decision, the server's flight of a full
// handshake, our flight with the optional client certificate, the server's
// ticket, ChangeCipherSpec and Finished, storing the session, and the
// established connection with its exporter.

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "tls/client/hs.h"
#include "tls/keys/tls12_key_block.h"

namespace zelmio::tls {

namespace {

// "DOWNGRD" and 01: a TLS 1.3 server that was pushed to TLS 1.2 says so here.
constexpr std::array<std::uint8_t, 8> kTls12DowngradeMarker = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
// Seven days in seconds (7 × 86400), the upper limit store_session puts on a server's hint.
constexpr std::uint32_t kMaxTicketLifetime = 604800;
// TLS 1.2 Finished messages carry 12 bytes of PRF output.
constexpr std::size_t kVerifyDataLen = 12;
constexpr std::string_view kKeyLogLabel = "CLIENT_RANDOM";

using MasterSecret = SecretBlock<48>;

// Sends the alert and passes the error back, so that a caller can do both in its return statement.
TlsError fatal(CommonState& common, AlertDescription alert, TlsError error) {
  return common.send_fatal_alert(alert, std::move(error));
}

// For the points where keys change or the handshake ends: the rest of a handshake message begun
// under the old keys must not be completed by bytes that arrive under the new ones.
TlsError pending_fragment(CommonState& common) {
  return fatal(common, AlertDescription::UnexpectedMessage,
               TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment));
}

base::Bytes joined(base::ByteView a, base::ByteView b) {
  base::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The negotiated suite, both randoms and the master secret.
struct Tls12Secrets {
  // Borrowed: the suite must outlive these secrets, which live on in the established connection.
  const Tls12CipherSuite* suite = nullptr;
  msgs::Random client_random;
  msgs::Random server_random;
  // Always 48 bytes in TLS 1.2, whatever the suite or key exchange.
  MasterSecret master_secret{std::size_t{48}};

  void prf(std::span<std::uint8_t> out, std::string_view label, base::ByteView seed) const {
    suite->prf->prf_for_secret(out, master_secret.view(), base::as_bytes(label), seed);
  }
  // The label separates the two directions, so the client's value cannot be replayed as the
  // server's even over an equal hash.
  std::array<std::uint8_t, kVerifyDataLen> verify_data(std::string_view label, const HashBlock& hash) const {
    std::array<std::uint8_t, kVerifyDataLen> out{};
    prf(out, label, hash.view());
    return out;
  }
  // Derives both directions at once into common.records. The handshake code turns each direction
  // on separately: encryption after our ChangeCipherSpec, decryption when the server's arrives.
  void install_keys(CommonState& common) const {
    tls12::tls12_make_cipher_pair(*suite, master_secret.view(), client_random.bytes, server_random.bytes,
                                  common.records);
  }
  void log(const ClientConfig& config) const {
    config.key_log->log(kKeyLogLabel, client_random.bytes, master_secret.view());
  }
};

// Encodes a handshake message, records it in the transcript and queues it.
void send_handshake(CommonState& common, HandshakeHash& transcript, const msgs::HandshakeMessagePayload& message,
                    bool encrypt) {
  // Encoded once, so the bytes hashed are exactly the bytes sent; encoding again after hashing
  // could let the two differ.
  base::Bytes encoded;
  msgs::handshake_message_encode(message, encoded);
  transcript.add_message_bytes(encoded);
  common.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::HandshakeFlight{std::move(encoded)}}, encrypt);
}

// ChangeCipherSpec is not a handshake message, so it stays out of the transcript. It goes out
// unencrypted because it announces the new keys.
void send_change_cipher_spec(CommonState& common) {
  common.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::ChangeCipherSpecPayload{}}, false);
}

void send_client_finished(CommonState& common, HandshakeHash& transcript, const Tls12Secrets& secrets) {
  // The hash is taken before send_handshake adds this Finished, as a Finished covers only the
  // messages before it.
  auto verify_data = secrets.verify_data("client finished", transcript.current());
  msgs::HandshakeMessagePayload finished{
      msgs::FinishedBody{msgs::PayloadBytes(base::Bytes(verify_data.begin(), verify_data.end()))}};
  send_handshake(common, transcript, finished, true);
}

// The signature family a scheme belongs to; every scheme outside the known
// families shares one.
SignatureAlgorithm::Kind signature_family(SignatureScheme scheme) { return signature_algorithm_of(scheme).kind; }

// ---- the established connection -------------------------------------------

// Also the hand-over object: the same secrets behind the second interface,
// where TLS 1.2 has neither key updates nor tickets to take.
class Tls12Traffic final : public HandshakeState, public HandoverState {
 public:
  // Takes over the secrets, since the exporter and the extraction of traffic keys still need the
  // master secret and both randoms after the handshake.
  explicit Tls12Traffic(Tls12Secrets secrets) : secrets_(std::move(secrets)) {}

  // Received data is passed on and the same state object returned, so the connection stays here.
  // Any other payload that reaches this state is an error.
  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    if (const auto* data = std::get_if<msgs::ApplicationDataPayload>(&m.payload)) {
      cx.common.take_received_plaintext(data->bytes.bytes());
      return self;
    }
    return tls_fail(TlsError::inappropriate_message({ContentType::ApplicationData}, msgs::content_type_of(m.payload)));
  }

  // RFC 5705: an absent context and an empty one differ (the latter adds its
  // two length bytes to the seed).
  TlsVoid export_keying_material(std::span<std::uint8_t> out, base::ByteView label,
                                 std::optional<base::ByteView> context) const override {
    // The randoms give 64 bytes of seed. With no context it stays at 64, an empty context makes
    // 66, and a context of 3 bytes makes 69.
    base::Bytes seed = joined(secrets_.client_random.bytes, secrets_.server_random.bytes);
    if (context) {
      // The length is written in two bytes, so anything longer could not be encoded.
      if (context->size() > 0xffff) return tls_fail(TlsError::general("exporter context too long"));
      seed.push_back(static_cast<std::uint8_t>(context->size() >> 8));
      seed.push_back(static_cast<std::uint8_t>(context->size()));
      seed.insert(seed.end(), context->begin(), context->end());
    }
    secrets_.suite->prf->prf_for_secret(out, secrets_.master_secret.view(), label, seed);
    return {};
  }

  // Derives the key block again from the stored secrets instead of reading keys back from the
  // record layer. This side is the client, so the client's key and IV are for sending and the
  // server's for receiving.
  TlsResult<ExtractedSecrets> extract_traffic_secrets() const override {
    const Tls12CipherSuite& suite = *secrets_.suite;
    const KeyBlockLayout layout = suite.aead->key_block_layout();
    base::SecretBytes block =
        tls12::tls12_key_block(suite, secrets_.master_secret.view(), secrets_.client_random.bytes,
                               secrets_.server_random.bytes, layout.key_block_len());
    tls12::KeyBlockParts parts = tls12::tls12_cut_key_block(layout, base::view(block));
    ExtractedSecrets out;
    out.tx = suite.aead->tls12_extract_keys(parts.client_key, parts.client_iv, parts.explicit_nonce);
    out.rx = suite.aead->tls12_extract_keys(parts.server_key, parts.server_iv, parts.explicit_nonce);
    return out;
  }

  // Self must own this very object. Ownership passes from one base class pointer to the other
  // without a copy, and release keeps the object from being destroyed on the way.
  TlsResult<std::unique_ptr<HandoverState>> into_handover_state(std::unique_ptr<HandshakeState> self) override {
    return std::unique_ptr<HandoverState>(static_cast<Tls12Traffic*>(self.release()));
  }

  TlsResult<TrafficKeys> update_traffic_keys(tls13::Side) override {
    return tls_fail(TlsError::general("TLS 1.2 connections do not support traffic secret updates"));
  }
  TlsVoid accept_handover_ticket(const HandoverTicketContext&, const msgs::Tls13NewSessionTicketPayload&) override {
    return tls_fail(TlsError::general("TLS 1.2 session tickets may not be sent once the handshake has completed"));
  }

 private:
  Tls12Secrets secrets_;
};

// ---- from the keys to the end of the handshake ---------------------------------

struct NewTicket {
  // Seconds, as the server sent them; the cap is applied only when the session is stored.
  std::uint32_t lifetime_hint = 0;
  SharedBytes ticket;
};

// What the states after the key exchange carry.
struct Tls12Ending {
  std::shared_ptr<const ClientConfig> config;
  ServerName server_name;
  HandshakeHash transcript;
  msgs::SessionId session_id;
  bool ems_in_use = false;
  Tls12Secrets secrets;
  // True when a session is resumed. The server then finishes first, and our ChangeCipherSpec and
  // Finished answer it instead of coming before.
  bool abbreviated = false;
  // Kept so that its ticket can be stored again if the server sends no new one.
  std::optional<StoredTls12Session> resuming_session;
  std::optional<NewTicket> received_ticket;
};

// Builds a fresh cache entry from the finished handshake. Without a session id or a ticket there
// is nothing to offer later, and without a clock no creation time; in both cases nothing is stored
// and the handshake still succeeds.
void store_session(const Tls12Ending& hs, const CommonState& common) {
  SharedBytes ticket;
  std::uint32_t lifetime = 0;
  if (hs.received_ticket) {
    ticket = hs.received_ticket->ticket;
    lifetime = hs.received_ticket->lifetime_hint;
  }
  auto empty = [](const SharedBytes& t) { return !t || t->empty(); };
  // An empty ticket from the server counts as none, so the one used for this resumption stays in
  // use.
  if (empty(ticket) && hs.resuming_session) ticket = hs.resuming_session->common.ticket;
  if (hs.session_id.empty() && empty(ticket)) return;
  auto now = hs.config->time_source->current_time();
  if (!now) return;
  StoredTls12Session value;
  value.suite = hs.secrets.suite;
  value.session_id.assign(hs.session_id.bytes().begin(), hs.session_id.bytes().end());
  value.extended_ms = hs.ems_in_use;
  // The stored pointer is never null: a session known only by its id gets an empty ticket.
  value.common.ticket = empty(ticket) ? std::make_shared<const base::Bytes>() : ticket;
  // A copy, because the original master secret moves on into Tls12Traffic.
  value.common.secret = std::make_shared<const base::SecretBytes>(
      base::Bytes(hs.secrets.master_secret.view().begin(), hs.secrets.master_secret.view().end()));
  if (common.peer_certificates) value.common.server_cert_chain = *common.peer_certificates;
  value.common.creation_time = *now;
  // A hint of 1000000 is stored as 604800, while 3600 stays as it is.
  value.common.lifetime_secs = std::min(lifetime, kMaxTicketLifetime);
  // The session holds these two weakly; compatible_with later compares them with the objects then
  // in use.
  value.common.verifier = hs.config->server_verifier;
  value.common.client_cert_resolver = hs.config->client_cert_resolver;
  hs.config->resumption.session_store->session_cache_set_tls12_session(hs.server_name, std::move(value));
}

// The last handshake state for both shapes. After a full handshake our flight is already out and
// only the check remains; after a resumption our own closing messages are sent from here.
class ExpectServerFinished final : public HandshakeState {
 public:
  explicit ExpectServerFinished(Tls12Ending hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    // Self owns this object, which is destroyed when the handler returns. Whatever the next state
    // needs must therefore be moved out of hs_ before that.
    auto keep_alive = std::move(self);
    const auto* message = handshake_of(m, HandshakeType::Finished);
    if (!message) {
      return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::Finished}));
    }
    CommonState& common = cx.common;
    if (!common.handshake_aligned) return tls_fail(pending_fragment(common));
    // Computed before the received message is added, so it covers the messages before it. In a
    // full handshake those include our own Finished.
    auto expected = hs_.secrets.verify_data("server finished", hs_.transcript.current());
    const auto& finished = std::get<msgs::FinishedBody>(message->parsed.body);
    // Compared in constant time, so the duration does not tell how many leading bytes matched.
    if (!base::equal_in_constant_time(expected, finished.verify_data.bytes())) {
      return tls_fail(fatal(common, AlertDescription::DecryptError, TlsError::Kind::DecryptError));
    }
    // In a resumption our Finished must also cover the server's, so this has to come before
    // send_client_finished.
    hs_.transcript.add(*message);
    // Stored only once the server has proved that it holds the same master secret and saw the same
    // transcript.
    store_session(hs_, common);
    if (hs_.abbreviated) {
      // The order is fixed: ChangeCipherSpec goes out in the clear, then encryption starts, and
      // Finished is the first message under the new keys.
      send_change_cipher_spec(common);
      common.records.encrypt_state = DirectionState::Active;
      send_client_finished(common, hs_.transcript, hs_.secrets);
    }
    common.start_traffic(&cx.pending_plaintext);
    return std::make_unique<Tls12Traffic>(std::move(hs_.secrets));
  }

  // Keys of a resumed session that do not open the server's records are no
  // use: that session is not offered again.
  void on_decrypt_error() const override {
    // After a full handshake the keys were freshly agreed and no stored session is to blame, so
    // the cache is left alone.
    if (hs_.abbreviated) hs_.config->resumption.session_store->session_cache_remove_tls12_session(hs_.server_name);
  }

 private:
  Tls12Ending hs_;
};

// Waits for the server's switch to its new keys. The message stays out of the transcript, and a
// handshake message arriving here fails the connection.
class ExpectServerCcs final : public HandshakeState {
 public:
  explicit ExpectServerCcs(Tls12Ending hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    if (!std::holds_alternative<msgs::ChangeCipherSpecPayload>(m.payload)) {
      return tls_fail(
          TlsError::inappropriate_message({ContentType::ChangeCipherSpec}, msgs::content_type_of(m.payload)));
    }
    CommonState& common = cx.common;
    if (!common.handshake_aligned) return tls_fail(pending_fragment(common));
    // The keys were installed earlier; from here on the server's records are decrypted, its
    // Finished being the first.
    common.records.decrypt_state = DirectionState::Active;
    return std::make_unique<ExpectServerFinished>(std::move(hs_));
  }

 private:
  Tls12Ending hs_;
};

// Entered only if the ServerHello carried the session ticket extension, in which case a ticket
// must come before ChangeCipherSpec.
class ExpectNewTicket final : public HandshakeState {
 public:
  explicit ExpectNewTicket(Tls12Ending hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext&, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    // The ticket message counts towards the server's Finished, so leaving it out would make that
    // check fail.
    if (const auto* hs = std::get_if<msgs::HandshakeMessage>(&m.payload)) hs_.transcript.add(*hs);
    const auto* message = handshake_of(m, HandshakeType::NewSessionTicket);
    // The body is checked as well as the message type, because the type alone does not prove that
    // it was parsed in its TLS 1.2 form.
    const auto* body =
        message ? std::get_if<msgs::Tls12NewSessionTicketPayload>(&message->parsed.body) : nullptr;
    if (!body) {
      return tls_fail(
          inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::NewSessionTicket}));
    }
    hs_.received_ticket = NewTicket{body->lifetime_hint, body->ticket};
    return std::make_unique<ExpectServerCcs>(std::move(hs_));
  }

 private:
  Tls12Ending hs_;
};

// Shared by both handshake shapes, since the server's closing messages have the same order in
// each: an optional ticket, ChangeCipherSpec, Finished.
std::unique_ptr<HandshakeState> after_keys(Tls12Ending hs, bool ticket_expected) {
  if (ticket_expected) return std::make_unique<ExpectNewTicket>(std::move(hs));
  return std::make_unique<ExpectServerCcs>(std::move(hs));
}

// ---- the server's flight of a full handshake ------------------------------------------

struct SignedKx {
  // The key exchange parameters in wire form, as the signature covers them. Nothing has been
  // verified while they wait here; client_flight does that.
  base::Bytes params;
  msgs::DigitallySigned signature;
};

// What the states of the server's flight carry.
struct Tls12Full {
  std::shared_ptr<const ClientConfig> config;
  ServerName server_name;
  HandshakeHash transcript;
  msgs::SessionId session_id;
  msgs::Random client_random;
  msgs::Random server_random;
  const Tls12CipherSuite* suite = nullptr;
  bool ems_in_use = false;
  // The server accepted status_request, but it may still leave the CertificateStatus message out.
  bool cert_status_allowed = false;
  bool ticket_expected = false;
  std::vector<base::Bytes> certificate_list = {};
  base::Bytes ocsp_response = {};
  SignedKx signed_kx = {};
  // Stays at its default unless the server sends a CertificateRequest.
  ClientAuthPlan client_auth = {};
};

using KxParams = std::variant<msgs::EcdheServerParams, msgs::DheServerParams>;

// The wire form does not say which kind it is, so the suite's key exchange decides. The reader is
// left just after the parameters, where ExpectServerKx goes on to read the signature.
msgs::Decoded<KxParams> read_kx_params(KeyExchangeAlgorithm kind, msgs::ByteReader& r) {
  if (kind == KeyExchangeAlgorithm::ECDHE) {
    auto p = msgs::server_ecdh_params_read(r);
    if (!p) return std::unexpected(p.error());
    return KxParams(std::move(*p));
  }
  auto p = msgs::server_dh_params_read(r);
  if (!p) return std::unexpected(p.error());
  return KxParams(std::move(*p));
}

// Must give back the bytes the server signed, or verification fails. For an elliptic curve point
// of 65 bytes that is 1 byte of curve type, 2 of group, 1 of length and the point, 69 in all.
base::Bytes encode_kx_params(const KxParams& params) {
  base::Bytes out;
  if (const auto* ec = std::get_if<msgs::EcdheServerParams>(&params)) {
    msgs::enum_encode(ec->curve_type, out);
    msgs::enum_encode(ec->named_group, out);
    msgs::payload_u8_encode(ec->public_key, out);
  } else {
    const auto& dh = std::get<msgs::DheServerParams>(params);
    // Finite field values have two length bytes each, since a 2048-bit prime alone takes 256
    // bytes.
    msgs::payload_u16_encode(dh.p, out);
    msgs::payload_u16_encode(dh.g, out);
    msgs::payload_u16_encode(dh.ys, out);
  }
  return out;
}

// Big-endian integers may be padded: 00 00 05 and 05 are the same number and both become 05. A
// value of all zeros becomes an empty view.
base::ByteView without_leading_zeros(base::ByteView v) {
  while (!v.empty() && v.front() == 0) v = v.subspan(1);
  return v;
}

// The parameters of a ServerKeyExchange that already passed its first
// reading, read again for the key exchange.
TlsResult<KxParams> tls12_reread_kx_params(KeyExchangeAlgorithm kind, CommonState& common, base::ByteView encoded) {
  // The input is what encode_kx_params wrote, so the suite passed here must be of the same kind as
  // at the first reading.
  msgs::ByteReader r(encoded);
  auto params = read_kx_params(kind, r);
  if (!params) return tls_fail(TlsError::invalid_message(params.error()));
  if (r.any_left()) {
    return tls_fail(
        fatal(common, AlertDescription::DecodeError, TlsError::invalid_message(InvalidMessageKind::InvalidDhParams)));
  }
  return std::move(*params);
}

// The end of the server's flight. The earlier states only collect its certificate, staple and
// signed parameters; they are judged here, before anything is sent in answer.
class ExpectServerHelloDone final : public HandshakeState {
 public:
  explicit ExpectServerHelloDone(Tls12Full hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    const auto* message = handshake_of(m, HandshakeType::ServerHelloDone);
    if (!message) {
      return tls_fail(
          inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::ServerHelloDone}));
    }
    hs_.transcript.add(*message);
    return client_flight(cx);
  }

 private:
  // First verifies the chain and the signed parameters, then sends Certificate if asked,
  // ClientKeyExchange, CertificateVerify if we have a key, ChangeCipherSpec and Finished. Each
  // handshake message enters the transcript as it is sent, so moving one changes what the later
  // hashes and signatures cover.
  TlsResult<std::unique_ptr<HandshakeState>> client_flight(HandshakeContext& cx) {
    CommonState& common = cx.common;
    const ClientConfig& config = *hs_.config;
    const Tls12CipherSuite& suite = *hs_.suite;
    if (!common.handshake_aligned) return tls_fail(pending_fragment(common));
    // Also guards front and begin() + 1 below, which need at least one certificate.
    if (hs_.certificate_list.empty()) return tls_fail(TlsError::Kind::NoCertificatesPresented);
    auto now = config.time_source->current_time();
    if (!now) return tls_fail(TlsError::Kind::FailedToGetCurrentTime);

    const base::Bytes& end_entity = hs_.certificate_list.front();
    // The first certificate is the server's own; the rest are handed over only as possible
    // issuers.
    std::vector<base::ByteView> intermediates(hs_.certificate_list.begin() + 1, hs_.certificate_list.end());
    auto cert_ok = config.server_verifier->verify_server_cert(end_entity, intermediates, hs_.server_name,
                                                              hs_.ocsp_response, *now);
    if (!cert_ok) return tls_fail(common.send_cert_verify_error_alert(cert_ok.error()));

    // The signed content is client random, server random, then the parameters. Our fresh random
    // ties the signature to this handshake, so parameters signed for another one do not fit.
    base::Bytes message = joined(hs_.client_random.bytes, hs_.server_random.bytes);
    message.insert(message.end(), hs_.signed_kx.params.begin(), hs_.signed_kx.params.end());
    // Only the family is compared, not the hash: a suite that authenticates with RSA refuses an
    // ECDSA signature here, before the verifier sees it.
    auto family = signature_family(hs_.signed_kx.signature.scheme);
    if (std::none_of(suite.sign.begin(), suite.sign.end(),
                     [family](SignatureScheme s) { return signature_family(s) == family; })) {
      return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::SignedKxWithWrongAlgorithm));
    }
    auto sig_ok = config.server_verifier->verify_tls12_signature(message, end_entity, hs_.signed_kx.signature);
    if (!sig_ok) return tls_fail(common.send_cert_verify_error_alert(sig_ok.error()));
    // Made visible only after both the chain and the signature have passed.
    common.peer_certificates = hs_.certificate_list;

    using K = ClientAuthPlan::Kind;
    // A request must be answered even when we have nothing suitable; the Certificate message then
    // carries an empty chain. Without a request none is sent.
    if (hs_.client_auth.kind != K::NoRequest) {
      msgs::CertChain chain;
      if (hs_.client_auth.kind == K::SendCertificate) {
        // The entries borrow the bytes of the certified key, which hs_ keeps alive until the
        // message is encoded.
        for (const auto& der : hs_.client_auth.certified_key->cert) chain.push_back(msgs::PayloadBytes::borrowed(der));
      }
      send_handshake(common, hs_.transcript, msgs::HandshakeMessagePayload{msgs::Tls12CertificateBody{chain}}, false);
    }

    auto params = tls12_reread_kx_params(suite.kx, common, hs_.signed_kx.params);
    if (!params) return tls_fail(params.error());
    std::shared_ptr<const SupportedKxGroup> group;
    base::ByteView server_public;
    // An elliptic curve group is named by the server, while a finite field group arrives as bare
    // numbers and has to be recognised by its p and g. Either way only groups we are configured
    // for are accepted.
    if (const auto* ec = std::get_if<msgs::EcdheServerParams>(&*params)) {
      group = find_kx_group(config, ec->named_group, ProtocolVersion::Tls12);
      server_public = ec->public_key;
    } else {
      const auto& dh = std::get<msgs::DheServerParams>(*params);
      group = find_dh_group(config.crypto_provider->kx_groups, dh.p, dh.g);
      server_public = dh.ys;
    }
    if (!group) {
      return tls_fail(fatal(common, AlertDescription::IllegalParameter,
                            TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedKxGroup)));
    }
    // Recorded now but marked incomplete until the master secret exists, so a failure in between
    // does not pass for a finished exchange.
    cx.data.kx_group = group->name();
    cx.data.kx_completed = false;
    auto started = group->start();
    if (!started) return tls_fail(started.error());
    std::unique_ptr<ActiveKeyExchange> kx = std::move(*started);

    // A view into kx, so the message must be built before kx is moved into the PRF call below.
    base::ByteView ours = kx->public_key();
    base::Bytes body;
    // An elliptic curve point has one length byte, a finite field value two.
    if (suite.kx == KeyExchangeAlgorithm::ECDHE) {
      msgs::payload_u8_encode(ours, body);
    } else {
      msgs::payload_u16_encode(ours, body);
    }
    send_handshake(common, hs_.transcript,
                   msgs::HandshakeMessagePayload{msgs::ClientKeyExchangeBody{msgs::PayloadBytes(std::move(body))}},
                   false);
    // The session hash ends with ClientKeyExchange. It must be taken before CertificateVerify is
    // sent, or the two sides would derive different master secrets.
    std::optional<HashBlock> session_hash;
    if (hs_.ems_in_use) session_hash = hs_.transcript.current();

    if (hs_.client_auth.kind == K::SendCertificate) {
      auto sent = send_certificate_verify(common);
      if (!sent) return tls_fail(sent.error());
    }

    Tls12Secrets secrets{&suite, hs_.client_random, hs_.server_random};
    // A fixed-size window onto the secret's own storage, so the PRF writes the result in place and
    // no further copy is made here.
    std::span<std::uint8_t, 48> master(secrets.master_secret.span().data(), 48);
    // With the extended form the seed is the session hash, which binds the secret to the whole
    // handshake so far; otherwise it is the two randoms. Both forms use up kx, so this can run
    // only once.
    TlsVoid made = session_hash
                       ? suite.prf->prf_for_key_exchange(master, std::move(kx), server_public,
                                                         base::as_bytes("extended master secret"), session_hash->view())
                       : suite.prf->prf_for_key_exchange(master, std::move(kx), server_public,
                                                         base::as_bytes("master secret"),
                                                         joined(hs_.client_random.bytes, hs_.server_random.bytes));
    if (!made) return tls_fail(fatal(common, AlertDescription::IllegalParameter, made.error()));
    cx.data.kx_completed = true;

    // ChangeCipherSpec must leave before encryption is turned on, and the keys must be installed
    // before Finished, the first message that needs them.
    send_change_cipher_spec(common);
    secrets.log(config);
    secrets.install_keys(common);
    common.records.encrypt_state = DirectionState::Active;
    send_client_finished(common, hs_.transcript, secrets);

    // The long-lived parts are moved and the small ones copied. After this only plain flags such
    // as ticket_expected may still be read from hs_.
    Tls12Ending next{std::move(hs_.config), std::move(hs_.server_name), std::move(hs_.transcript),
                     hs_.session_id,        hs_.ems_in_use,              std::move(secrets),
                     false,                 std::nullopt,                std::nullopt};
    return after_keys(std::move(next), hs_.ticket_expected);
  }

  // Proves that we hold the certificate's private key. The signer gets the handshake messages
  // themselves, not their hash, because the scheme it uses decides how they are hashed.
  TlsVoid send_certificate_verify(CommonState& common) {
    // Covers everything up to and including our ClientKeyExchange. It is empty if the transcript
    // did not keep the messages, and then the handshake fails.
    const auto& signed_bytes = hs_.transcript.client_auth_bytes();
    if (!signed_bytes) return tls_fail(TlsError::general("Expected transcript"));
    // Valid only for a plan of kind SendCertificate, which the caller has checked.
    const Signer& signer = *hs_.client_auth.signer;
    auto signature = signer.sign(*signed_bytes);
    if (!signature) return tls_fail(signature.error());
    msgs::HandshakeMessagePayload verify{
        msgs::CertificateVerifyBody{msgs::DigitallySigned{signer.scheme(), std::move(*signature)}}};
    send_handshake(common, hs_.transcript, verify, false);
    return {};
  }

  Tls12Full hs_;
};

// CertificateRequest is optional, so this state either takes it and waits for ServerHelloDone or
// passes the message straight on.
class ExpectCertRequestOrHelloDone final : public HandshakeState {
 public:
  explicit ExpectCertRequestOrHelloDone(Tls12Full hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    if (const auto* message = handshake_of(m, HandshakeType::CertificateRequest)) {
      if (const auto* body = std::get_if<msgs::Tls12CertificateRequestPayload>(&message->parsed.body)) {
        hs_.transcript.add(*message);
        // Chooses certificate and signer now, from the issuers and schemes the server listed;
        // client_flight only carries the plan out.
        hs_.client_auth = resolve_client_auth(*hs_.config->client_cert_resolver, &body->certificate_authorities,
                                              body->signature_schemes, {});
        return std::make_unique<ExpectServerHelloDone>(std::move(hs_));
      }
    }
    // Without a request no CertificateVerify will follow, so the transcript need not keep the raw
    // messages for signing.
    hs_.transcript.abandon_client_auth();
    hs_.client_auth = ClientAuthPlan{};
    auto next = std::make_unique<ExpectServerHelloDone>(std::move(hs_));
    // The raw pointer makes the call while ownership goes along as the self argument. The message
    // was not added to the transcript here: the next state does that, or rejects it if it is no
    // ServerHelloDone.
    auto* raw = next.get();
    return raw->handle_message(std::move(next), cx, std::move(m));
  }

 private:
  Tls12Full hs_;
};

// Splits ServerKeyExchange into parameters and signature. The signature is not checked yet, but
// malformed input is refused at once.
class ExpectServerKx final : public HandshakeState {
 public:
  explicit ExpectServerKx(Tls12Full hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    const auto* message = handshake_of(m, HandshakeType::ServerKeyExchange);
    const auto* body = message ? std::get_if<msgs::ServerKeyExchangeBody>(&message->parsed.body) : nullptr;
    // The body is still raw bytes at this point, because its layout depends on the negotiated
    // suite.
    const auto* raw = body ? std::get_if<base::Bytes>(&body->value) : nullptr;
    if (!raw) {
      return tls_fail(
          inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::ServerKeyExchange}));
    }
    hs_.transcript.add(*message);
    msgs::ByteReader r(*raw);
    // One answer for all the parse failures below: a decode_error alert and the same error,
    // whichever field was bad.
    auto refuse = [&cx] {
      return tls_fail(fatal(cx.common, AlertDescription::DecodeError,
                            TlsError::invalid_message(InvalidMessageKind::MissingKeyExchange)));
    };
    auto params = read_kx_params(hs_.suite->kx, r);
    if (!params) return refuse();
    auto signature = msgs::digitally_signed_read(r);
    // Bytes after the signature would be covered by nothing, so they are refused.
    if (!signature || r.any_left()) return refuse();
    hs_.signed_kx = SignedKx{encode_kx_params(*params), std::move(*signature)};
    return std::make_unique<ExpectCertRequestOrHelloDone>(std::move(hs_));
  }

 private:
  Tls12Full hs_;
};

// Used when the server may staple an OCSP response; both the stapled and the plain order end in
// ExpectServerKx.
class ExpectCertStatusOrServerKx final : public HandshakeState {
 public:
  explicit ExpectCertStatusOrServerKx(Tls12Full hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    // No staple was sent. The message is forwarded unconsumed, so that the next state alone adds
    // it to the transcript and it is not hashed twice.
    if (handshake_of(m, HandshakeType::ServerKeyExchange)) {
      auto next = std::make_unique<ExpectServerKx>(std::move(hs_));
      auto* raw = next.get();
      return raw->handle_message(std::move(next), cx, std::move(m));
    }
    if (const auto* message = handshake_of(m, HandshakeType::CertificateStatus)) {
      hs_.transcript.add(*message);
      // Kept unexamined and given to the certificate verifier in client_flight; with no staple the
      // verifier gets an empty response.
      hs_.ocsp_response = std::get<msgs::CertificateStatusBody>(message->parsed.body).ocsp_response.to_vec();
      return std::make_unique<ExpectServerKx>(std::move(hs_));
    }
    return tls_fail(inappropriate_handshake_message(
        m.payload, {ContentType::Handshake}, {HandshakeType::ServerKeyExchange, HandshakeType::CertificateStatus}));
  }

 private:
  Tls12Full hs_;
};

// First state of a full handshake after the ServerHello. It only stores the chain, and an empty
// one passes here to be refused in client_flight.
class ExpectCertificate final : public HandshakeState {
 public:
  explicit ExpectCertificate(Tls12Full hs) : hs_(std::move(hs)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext&, msgs::TlsMessage m) override {
    auto keep_alive = std::move(self);
    if (const auto* hs = std::get_if<msgs::HandshakeMessage>(&m.payload)) hs_.transcript.add(*hs);
    const auto* message = handshake_of(m, HandshakeType::Certificate);
    const auto* body = message ? std::get_if<msgs::Tls12CertificateBody>(&message->parsed.body) : nullptr;
    if (!body) {
      return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::Certificate}));
    }
    hs_.certificate_list.reserve(body->chain.size());
    // Copied, because the received message is gone once this handler returns.
    for (const auto& cert : body->chain) hs_.certificate_list.push_back(cert.to_vec());
    if (hs_.cert_status_allowed) return std::make_unique<ExpectCertStatusOrServerKx>(std::move(hs_));
    return std::make_unique<ExpectServerKx>(std::move(hs_));
  }

 private:
  Tls12Full hs_;
};

}  // namespace

// Only the peer's numbers are stripped, so a group must list its own p and g without leading zeros
// to be found. Groups without finite field parameters are skipped, and no match gives null.
std::shared_ptr<const SupportedKxGroup> find_dh_group(
    std::span<const std::shared_ptr<const SupportedKxGroup>> groups, base::ByteView p, base::ByteView g) {
  base::ByteView want_p = without_leading_zeros(p);
  base::ByteView want_g = without_leading_zeros(g);
  for (const auto& group : groups) {
    auto params = group->finite_field_params();
    if (params && std::ranges::equal(params->p, want_p) && std::ranges::equal(params->g, want_g)) return group;
  }
  return nullptr;
}

// Chooses between resumption and a full handshake once TLS 1.2 has been negotiated. The suite is
// kept by address in the states that follow, so it must outlive the connection.
TlsResult<std::unique_ptr<HandshakeState>> tls12_handle_server_hello(HandshakeContext& cx, HelloInput input,
                                                                     HandshakeHash transcript,
                                                                     const Tls12CipherSuite& suite,
                                                                     const msgs::ServerHelloPayload& hello,
                                                                     bool tls13_enabled) {
  CommonState& common = cx.common;
  const ClientConfig& config = *input.config;
  base::ByteView random(hello.random.bytes);
  // The marker fills the last 8 of the random's 32 bytes. It is evidence of tampering only if we
  // offered TLS 1.3 ourselves; a client limited to TLS 1.2 may meet it in a normal handshake.
  if (tls13_enabled && base::equal_in_constant_time(random.last(8), kTls12DowngradeMarker)) {
    return tls_fail(fatal(common, AlertDescription::IllegalParameter,
                          TlsError::peer_misbehaved(PeerMisbehaved::AttemptedDowngradeToTls12WhenTls13IsSupported)));
  }
  // With nothing to resume, a session id we sent was made up for compatibility. No TLS 1.2 server
  // can know it, so an echo cannot be a real resumption.
  if (!input.resuming && !input.session_id.empty() &&
      base::equal_in_constant_time(input.session_id.bytes(), hello.session_id.bytes())) {
    return tls_fail(fatal(common, AlertDescription::IllegalParameter,
                          TlsError::peer_misbehaved(PeerMisbehaved::ServerEchoedCompatibilitySessionId)));
  }
  std::optional<StoredTls12Session> offered;
  if (input.resuming) {
    // Copied before the reset below, which destroys what session points into. A remembered TLS 1.3
    // ticket leaves offered empty, and the handshake is then a full one.
    if (const auto* session = input.resuming->tls12()) offered = *session;
    input.resuming.reset();
  }
  const auto& ext = *hello.extensions;
  if (config.require_extended_master_secret && !ext.extended_master_secret) {
    return tls_fail(
        fatal(common, AlertDescription::HandshakeFailure,
              TlsError::peer_incompatible(PeerIncompatible::Kind::ExtendedMasterSecretExtensionRequired)));
  }
  bool ems_in_use = ext.extended_master_secret;
  bool ticket_expected = ext.session_ticket;
  bool cert_status_allowed = ext.status_request;

  // The server accepts the offered session by echoing its id; any other id means a full handshake,
  // and the offer is dropped.
  if (offered && base::equal_in_constant_time(offered->session_id, hello.session_id.bytes())) {
    // A resumed session must keep the suite and the extended master secret setting it was made
    // with, as the stored master secret belongs to both.
    if (offered->suite->suite != suite.suite) {
      return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::ResumptionOfferedWithVariedCipherSuite));
    }
    if (offered->extended_ms != ems_in_use) {
      return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::ResumptionOfferedWithVariedEms));
    }
    // The old master secret is combined with the new randoms, so each resumption gets its own
    // record keys.
    Tls12Secrets secrets{&suite, input.client_random, hello.random};
    secrets.master_secret.assign(base::view(*offered->common.secret));
    secrets.log(config);
    // Installed already now, since the server's ChangeCipherSpec and Finished come next and no key
    // exchange follows.
    secrets.install_keys(common);
    // An abbreviated handshake has no Certificate message, so the chain seen in the original one
    // is reported.
    common.peer_certificates = offered->common.server_cert_chain;
    cx.data.handshake_shape = HandshakeShape::Resumed;
    Tls12Ending next{std::move(input.config), std::move(input.server_name), std::move(transcript),
                     hello.session_id,        ems_in_use,                   std::move(secrets),
                     true,                    std::move(offered),           std::nullopt};
    return after_keys(std::move(next), ticket_expected);
  }
  // The certificate, OCSP response, signed parameters and client plan start out empty and are
  // filled in state by state.
  cx.data.handshake_shape = HandshakeShape::Full;
  return std::make_unique<ExpectCertificate>(Tls12Full{.config = std::move(input.config),
                                                       .server_name = std::move(input.server_name),
                                                       .transcript = std::move(transcript),
                                                       .session_id = hello.session_id,
                                                       .client_random = input.client_random,
                                                       .server_random = hello.random,
                                                       .suite = &suite,
                                                       .ems_in_use = ems_in_use,
                                                       .cert_status_allowed = cert_status_allowed,
                                                       .ticket_expected = ticket_expected});
}

}  // namespace zelmio::tls
