// The established TLS 1.3 connection: application data, the server's
// tickets, key updates both ways, the exporter, and the hand-over of its
// secrets.

#include "tls/client/tls13_traffic.h"

#include <algorithm>

namespace zelmio::tls {

namespace {

// Seconds, equal to 7 × 86400, the seven-day ceiling that TLS 1.3 sets on a ticket's lifetime.
constexpr std::uint32_t kMaxTicketLifetime = 604800;
// The exporter label travels behind "tls13 " in a one-byte length.
constexpr std::size_t kMaxExporterLabel = 249;

// Also the hand-over object: the same secrets behind the second interface.
class Tls13Traffic final : public HandshakeState, public HandoverState {
 public:
  Tls13Traffic(std::shared_ptr<const ClientConfig> config, ServerName server_name, tls13::TrafficSecrets secrets,
               HashBlock resumption_master, bool quic)
      : config_(std::move(config)), server_name_(std::move(server_name)), secrets_(std::move(secrets)),
        resumption_master_(std::move(resumption_master)), quic_(quic) {}

  // Takes ownership of the current state and returns it on success, so the connection stays in
  // this state for each message accepted. On an error return, self is not handed back and the
  // state is destroyed with it.
  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override {
    CommonState& common = cx.common;
    // QUIC branches off first because it carries application data and key updates outside TLS
    // messages, so neither may reach the handling below.
    if (quic_) return handle_quic_message(std::move(self), cx, std::move(m));
    if (const auto* data = std::get_if<msgs::ApplicationDataPayload>(&m.payload)) {
      common.take_received_plaintext(data->bytes.bytes());
      return self;
    }
    if (const auto* hs = handshake_of(m, HandshakeType::NewSessionTicket)) {
      // The count saturates at UINT32_MAX instead of wrapping to zero.
      if (common.tls13_tickets_received != UINT32_MAX) ++common.tls13_tickets_received;
      auto stored = store_new_ticket(common.peer_certificates, common.quic_transport_params,
                                     std::get<msgs::Tls13NewSessionTicketPayload>(hs->parsed.body));
      if (!stored) return tls_fail(stored.error());
      return self;
    }
    if (const auto* hs = handshake_of(m, HandshakeType::KeyUpdate)) {
      // A key change has to fall on a record boundary. If part of another handshake message were
      // still buffered, its start would have been read under the old key and its rest under the
      // new one.
      if (!common.handshake_aligned) {
        return tls_fail(common.send_fatal_alert(AlertDescription::UnexpectedMessage,
                              TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment)));
      }
      // Each KeyUpdate uses up one unit, whether or not it asks for a reply. With one left, this
      // message passes and brings the counter to 0, and the next is refused.
      if (common.abuse_counters.key_updates_left == 0) {
        return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::TooManyKeyUpdateRequests));
      }
      --common.abuse_counters.key_updates_left;
      switch (std::get<msgs::KeyUpdateBody>(hs->parsed.body).request) {
        case KeyUpdateRequest::UpdateNotRequested: break;
        case KeyUpdateRequest::UpdateRequested:
          // While a reply is still waiting to go out, further requests do not advance the sending
          // key again, so a burst of requests shares one reply.
          if (!common.pending_key_update_record) tls13::tls13_update_encrypter(secrets_, common);
          break;
        default:
          return tls_fail(common.send_fatal_alert(AlertDescription::IllegalParameter,
                                TlsError::invalid_message(InvalidMessageKind::InvalidKeyUpdate)));
      }
      // Runs only after the request value has been checked, and for both valid values: the peer
      // has already switched its sending key, so what follows this message needs the next
      // receiving key.
      tls13::tls13_update_decrypter(secrets_, common);
      return self;
    }
    return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::ApplicationData, ContentType::Handshake},
                                                    {HandshakeType::NewSessionTicket, HandshakeType::KeyUpdate}));
  }

  TlsVoid export_keying_material(std::span<std::uint8_t> out, base::ByteView label,
                                 std::optional<base::ByteView> context) const override {
    // A 249-byte label plus the 6 bytes of "tls13 " makes 255, the most that one length byte can
    // hold; 250 is refused before any derivation.
    if (label.size() > kMaxExporterLabel) return tls_fail(TlsError::general("exporter label too long"));
    return tls13::export_keying_material(secrets_, out, label, context);
  }

  // Starts a key update from this side: the message is queued under the current sending key, and
  // only then is the next key installed. Swapping those steps would leave the peer unable to
  // decrypt the very message that announces the change. The peer is asked to update its own key
  // too, which later arrives through handle_message.
  TlsVoid request_key_update(CommonState& common) override {
    if (quic_) return tls_fail(TlsError::general("KeyUpdate is not supported for QUIC connections"));
    if (!common.handshake_aligned) {
      return tls_fail(common.send_fatal_alert(AlertDescription::UnexpectedMessage,
                            TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment)));
    }
    msgs::HandshakeMessagePayload update{msgs::KeyUpdateBody{KeyUpdateRequest::UpdateRequested}};
    base::Bytes encoded;
    msgs::handshake_message_encode(update, encoded);
    msgs::PlainRecord plain =
        msgs::message_to_plain(msgs::TlsMessage{ProtocolVersion::Tls13, msgs::HandshakeFlight{std::move(encoded)}});
    base::ByteView payload(plain.payload);
    // Splits the encoded message by the fragment limit. A KeyUpdate is 5 bytes, a 4-byte header
    // and a 1-byte body, so a limit of 2 would give pieces of 2, 2 and 1, while an ordinary limit
    // gives one piece.
    for (std::size_t at = 0; at < payload.size(); at += common.fragment_limit) {
      auto piece = payload.subspan(at, std::min(common.fragment_limit, payload.size() - at));
      common.encrypt_and_queue_fragment(PlainFragment{plain.content_type, plain.version, piece});
    }
    HashBlock next = tls13::traffic_key_update(secrets_, tls13::Side::Client);
    tls13::tls13_install_encrypter(*secrets_.suite, next, common.records);
    return {};
  }

  TlsResult<ExtractedSecrets> extract_traffic_secrets() const override {
    ExtractedSecrets out;
    // This is the client end, so the client secret protects what is sent and the server secret
    // what is received.
    out.tx = traffic_keys(secrets_.client);
    out.rx = traffic_keys(secrets_.server);
    return out;
  }

  TlsResult<std::unique_ptr<HandoverState>> into_handover_state(std::unique_ptr<HandshakeState> self) override {
    // Ownership moves from one base interface to the other without copying the object. The
    // static_cast is unchecked, so self must own a Tls13Traffic; the conversion to HandoverState
    // then adjusts the pointer to the second base.
    return std::unique_ptr<HandoverState>(static_cast<Tls13Traffic*>(self.release()));
  }

  // Returns keys from the next secret for the given side, for a caller that does its own record
  // protection; unlike request_key_update, it neither sends a message nor installs an encrypter.
  TlsResult<TrafficKeys> update_traffic_keys(tls13::Side side) override {
    if (quic_) return tls_fail(TlsError::general("KeyUpdate is not supported for QUIC connections"));
    return traffic_keys(tls13::traffic_key_update(secrets_, side));
  }

  TlsVoid accept_handover_ticket(const HandoverTicketContext& context,
                                 const msgs::Tls13NewSessionTicketPayload& ticket) override {
    // No QUIC parameters are passed, so a ticket arriving this way is stored without them.
    return store_new_ticket(context.peer_certificates, std::nullopt, ticket);
  }

 private:
  TlsResult<std::unique_ptr<HandshakeState>> handle_quic_message(std::unique_ptr<HandshakeState> self,
                                                                 HandshakeContext& cx, msgs::TlsMessage m) {
    CommonState& common = cx.common;
    if (const auto* hs = handshake_of(m, HandshakeType::NewSessionTicket)) {
      if (common.tls13_tickets_received != UINT32_MAX) ++common.tls13_tickets_received;
      auto stored = store_new_ticket(common.peer_certificates, common.quic_transport_params,
                                     std::get<msgs::Tls13NewSessionTicketPayload>(hs->parsed.body));
      if (!stored) return tls_fail(stored.error());
      return self;
    }
    if (handshake_of(m, HandshakeType::KeyUpdate)) {
      return tls_fail(common.send_fatal_alert(
          AlertDescription::UnexpectedMessage,
          TlsError::peer_misbehaved(PeerMisbehaved::KeyUpdateReceivedInQuicConnection)));
    }
    return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::Handshake},
                                                    {HandshakeType::NewSessionTicket}));
  }

  // Expands one side's traffic secret into a key of the length the suite's AEAD needs, plus an IV.
  // Both extraction and hand-over updates go through here.
  TrafficKeys traffic_keys(const HashBlock& secret) const {
    const Tls13CipherSuite& suite = *secrets_.suite;
    tls13::KeyAndIv key_iv = tls13::derive_traffic_key_and_iv(*suite.hkdf, secret, suite.aead->key_len());
    return suite.aead->extract_keys(key_iv.key, key_iv.iv);
  }

  // Turns a ticket message into a cached session. Each check that can fail comes before the
  // insert, so an error leaves the session store untouched.
  TlsVoid store_new_ticket(const std::optional<std::vector<base::Bytes>>& peer_certificates,
                           const std::optional<base::Bytes>& quic_params,
                           const msgs::Tls13NewSessionTicketPayload& nst) {
    const Tls13CipherSuite& suite = *secrets_.suite;
    if (quic_) {
      // RFC 9001 section 4.6.1: QUIC tickets allow 0-RTT with 0xffffffff, or not at all.
      auto limit = nst.extensions.max_early_data_size;
      if (limit && *limit != 0 && *limit != 0xffff'ffff) {
        return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::InvalidMaxEarlyDataSize));
      }
    }
    auto expander = suite.hkdf->hkdf_from_okm(resumption_master_);
    // The ticket's nonce enters the derivation, so tickets from one connection get different
    // secrets although they share the same resumption master.
    HashBlock psk = tls13::hkdf_expand_label_block(*expander, "resumption", nst.nonce);
    auto now = config_->time_source->current_time();
    if (!now) return tls_fail(TlsError::Kind::FailedToGetCurrentTime);
    StoredTls13Ticket ticket;
    ticket.suite = &suite;
    ticket.age_add = nst.age_add;
    // A ticket without the early data extension is stored with 0, which means no early data.
    ticket.max_early_data_size = nst.extensions.max_early_data_size.value_or(0);
    ticket.common.ticket = nst.ticket;
    ticket.common.secret = std::make_shared<const base::SecretBytes>(base::Bytes(psk.view().begin(), psk.view().end()));
    if (peer_certificates) ticket.common.server_cert_chain = *peer_certificates;
    ticket.common.creation_time = *now;
    // A lifetime of 1000000 is cut to 604800, while 7200 is kept as it is.
    ticket.common.lifetime_secs = std::min(nst.lifetime, kMaxTicketLifetime);
    ticket.common.verifier = config_->server_verifier;
    ticket.common.client_cert_resolver = config_->client_cert_resolver;
    if (quic_ && quic_params) ticket.quic_params = *quic_params;
    // The ticket is filed under the server name and moved away, so it must be complete by this
    // point.
    config_->resumption.session_store->session_cache_insert_tls13_ticket(server_name_, std::move(ticket));
    return {};
  }

  std::shared_ptr<const ClientConfig> config_;
  ServerName server_name_;
  tls13::TrafficSecrets secrets_;
  // Kept for the whole connection because tickets can arrive at any time after the handshake, and
  // each derives its secret from it.
  HashBlock resumption_master_;
  bool quic_;
};

}  // namespace

std::unique_ptr<HandshakeState> make_tls13_traffic(std::shared_ptr<const ClientConfig> config, ServerName server_name,
                                                   tls13::TrafficSecrets secrets, HashBlock resumption_master,
                                                   bool quic) {
  return std::make_unique<Tls13Traffic>(std::move(config), std::move(server_name), std::move(secrets),
                                        std::move(resumption_master), quic);
}

}  // namespace zelmio::tls
