/*
 * Turns outgoing messages and application data into records queued in tls_out, and applies the
 * alert and sequence number rules on the way. Messages enter through send_msg, application data
 * through write_plaintext. Data written before start_traffic waits in the caller's plaintext_out,
 * which start_traffic then drains. Whatever needs protection is cut to fragment_limit and passes
 * through encrypt_and_queue_fragment, which spends one write sequence number per record.
 */
#include "tls/record_layer/common_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zelmio::tls {

void RecordLayer::set_encrypter(std::unique_ptr<RecordEncrypter> e, std::uint64_t confidentiality_limit,
                                DirectionState state) {
  encrypter = std::move(e);
  write_seq = 0;
  // The soft limit lies 65534 below the hard one, so after the maximum is reached there are still
  // sequence numbers for a key update or a closing alert.
  write_seq_max = std::min(confidentiality_limit, kSeqSoftLimit);
  encrypt_state = state;
}

void RecordLayer::set_decrypter(std::unique_ptr<RecordDecrypter> d, DirectionState state) {
  decrypter = std::move(d);
  read_seq = 0;
  decrypt_state = state;
  // The allowance for skipped early-data records ends with the old decrypter; a caller that needs
  // one must set it after this call.
  trial_decryption_allowance = 0;
}

PreEncryptAction RecordLayer::pre_encrypt_action() const {
  // Equality makes the maximum a one-time signal. With a maximum of 100, record 100 yields
  // KeyUpdateOrClose and record 101 yields Proceed again, up to the hard limit.
  if (write_seq == write_seq_max) return PreEncryptAction::KeyUpdateOrClose;
  if (write_seq >= kSeqHardLimit) return PreEncryptAction::Refuse;
  return PreEncryptAction::Proceed;
}

CommonState::CommonState() = default;

void CommonState::send_msg(msgs::TlsMessage message, bool must_encrypt) {
  if (quic_mode) {
    if (const auto* alert = std::get_if<msgs::AlertMessagePayload>(&message.payload)) {
      quic_alert = alert->description;
      return;
    }
    msgs::PlainRecord plain = msgs::message_to_plain(std::move(message));
    // Other content, such as a ChangeCipherSpec, is dropped here, because QUIC has no records to
    // carry it.
    if (plain.content_type == ContentType::Handshake) {
      quic_handshake_queue.push_back(QuicHandshakeBytes{must_encrypt, std::move(plain.payload)});
    }
    return;
  }
  msgs::PlainRecord plain = msgs::message_to_plain(std::move(message));
  base::ByteView payload(plain.payload);
  // With a fragment_limit of 16384, a payload of 40000 bytes becomes pieces of 16384, 16384 and
  // 7232. An empty payload queues nothing.
  for (std::size_t at = 0; at < payload.size(); at += fragment_limit) {
    base::ByteView piece = payload.subspan(at, std::min(fragment_limit, payload.size() - at));
    if (must_encrypt) {
      encrypt_and_queue_fragment(PlainFragment{plain.content_type, plain.version, piece});
    } else {
      RecordPayload out = record_payload_with_capacity(piece.size());
      record_payload_extend(out, piece);
      queue_record(OutboundRecord{plain.content_type, plain.version, std::move(out)});
    }
  }
}

void CommonState::encrypt_and_queue_fragment(const PlainFragment& fragment) {
  // Alerts bypass the soft maximum. Otherwise the close_notify sent below would meet the same
  // maximum, find closing_alert_sent already set and be dropped.
  if (fragment.type != ContentType::Alert) {
    switch (records.pre_encrypt_action()) {
      // The fragment is dropped without telling the caller, which is why write_early_data consults
      // data_records_left first.
      case PreEncryptAction::Refuse: return;
      case PreEncryptAction::KeyUpdateOrClose:
        if (version == ProtocolVersion::Tls13) {
          // This record still goes out under the current keys; the flag asks for new ones
          // afterwards. An unset version does not match and takes the closing path.
          key_update_due = true;
          break;
        }
        send_close_notify();
        return;
      case PreEncryptAction::Proceed: break;
    }
  } else if (records.write_seq >= kSeqHardLimit && records.write_seq != records.write_seq_max) {
    // 2^64 - 2 records: the record layer's guarantee would be broken.
    std::abort();
  }
  // Each record needs its own number, since a repeat under the same key would repeat the AEAD
  // nonce.
  std::uint64_t seq = records.write_seq++;
  auto record = records.encrypter->encrypt_record(fragment, seq);
  // Keys are in place and the sequence was checked: a failure here is an
  // internal fault the connection cannot survive.
  if (!record) std::abort();
  queue_record(std::move(*record));
}

void CommonState::flush_pending_key_update() {
  if (pending_key_update_record) {
    // Appended directly, as the record is already encoded. It must precede later records, because
    // the peer needs the KeyUpdate before anything under the new keys.
    tls_out.append(std::move(*pending_key_update_record));
    pending_key_update_record.reset();
  }
}

void CommonState::queue_record(OutboundRecord record) {
  flush_pending_key_update();
  tls_out.append(encode_outbound_record(std::move(record)));
}

void CommonState::send_close_notify() {
  // send_fatal_alert sets the same flag, so no close_notify follows a fatal alert.
  if (closing_alert_sent) return;
  closing_alert_sent = true;
  close_notify_sent = true;
  // TLS 1.3 records also carry the TLS 1.2 version number on the wire, so the negotiated version
  // is not consulted.
  msgs::TlsMessage alert{ProtocolVersion::Tls12,
                         msgs::AlertMessagePayload{AlertLevel::Warning, AlertDescription::CloseNotify}};
  send_msg(std::move(alert), records.is_encrypting());
}

void CommonState::send_warning_alert(AlertDescription description) {
  msgs::TlsMessage alert{ProtocolVersion::Tls12, msgs::AlertMessagePayload{AlertLevel::Warning, description}};
  send_msg(std::move(alert), records.is_encrypting());
}

TlsError CommonState::send_fatal_alert(AlertDescription description, TlsError error) {
  msgs::TlsMessage alert{ProtocolVersion::Tls12, msgs::AlertMessagePayload{AlertLevel::Fatal, description}};
  send_msg(std::move(alert), records.is_encrypting());
  closing_alert_sent = true;
  return error;
}

AlertDescription cert_verify_error_alert(const TlsError& error) {
  using K = CertificateError::Kind;
  if (error.kind() == TlsError::Kind::PeerMisbehaved) return AlertDescription::IllegalParameter;
  const auto* cert = error.get<CertificateError>();
  // Errors that are neither peer misbehaviour nor about a certificate get the general handshake
  // alert.
  if (error.kind() != TlsError::Kind::InvalidCertificate || !cert) return AlertDescription::HandshakeFailure;
  switch (cert->kind()) {
    case K::BadEncoding:
    case K::UnhandledCriticalExtension:
    case K::NotValidForName:
    case K::NotValidForNameContext: return AlertDescription::BadCertificate;
    case K::Expired:
    case K::ExpiredContext:
    case K::NotValidYet:
    case K::NotValidYetContext: return AlertDescription::CertificateExpired;
    case K::Revoked: return AlertDescription::CertificateRevoked;
    case K::UnknownIssuer:
    // A revocation status that cannot be settled is answered like an unknown issuer; only a
    // certificate known to be revoked gets the revocation alert.
    case K::UnknownRevocationStatus:
    case K::ExpiredRevocationList:
    case K::ExpiredRevocationListContext: return AlertDescription::UnknownCA;
    case K::BadSignature:
    case K::UnsupportedSignatureAlgorithm:
    case K::UnsupportedSignatureAlgorithmContext:
    case K::UnsupportedSignatureAlgorithmForPublicKeyContext: return AlertDescription::DecryptError;
    case K::InvalidPurpose:
    case K::InvalidPurposeContext: return AlertDescription::UnsupportedCertificate;
    case K::InvalidOcspResponse: return AlertDescription::BadCertificateStatusResponse;
    case K::ApplicationVerificationFailure: return AlertDescription::AccessDenied;
    case K::Other: return AlertDescription::CertificateUnknown;
  }
  return AlertDescription::HandshakeFailure;
}

TlsError CommonState::send_cert_verify_error_alert(TlsError error) {
  // Chosen in a separate step because the next line moves the error away.
  AlertDescription description = cert_verify_error_alert(error);
  return send_fatal_alert(description, std::move(error));
}

TlsVoid CommonState::process_alert(const msgs::AlertMessagePayload& alert) {
  if (alert.level != AlertLevel::Warning && alert.level != AlertLevel::Fatal) {
    return tls_fail(send_fatal_alert(AlertDescription::IllegalParameter, TlsError::alert_received(alert.description)));
  }
  // Accepted at either level once application data may arrive. Before that, a close_notify falls
  // through and is treated like other alerts.
  if (alert.description == AlertDescription::CloseNotify && app_data_receive_open) {
    close_notify_received = true;
    return {};
  }
  if (alert.level == AlertLevel::Fatal) return tls_fail(TlsError::alert_received(alert.description));
  // With the initial allowance of 4, the fifth warning fails. Testing for zero before the
  // decrement keeps the unsigned counter from wrapping.
  if (abuse_counters.warning_alerts_left == 0) {
    return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::TooManyWarningAlertsReceived));
  }
  --abuse_counters.warning_alerts_left;
  // In TLS 1.3 user_canceled is the one warning that lets the connection go on; it still uses up
  // allowance.
  if (is_tls13() && alert.description != AlertDescription::UserCanceled) {
    return tls_fail(send_fatal_alert(AlertDescription::DecodeError, TlsError::alert_received(alert.description)));
  }
  return {};
}

namespace {

std::size_t total_length(std::span<const base::ByteView> chunks) {
  std::size_t n = 0;
  for (auto c : chunks) n += c.size();
  return n;
}

}  // namespace

// Offsets run over all chunks as one sequence, so a record may span several chunks. The count n
// may stop short of their total.
void CommonState::send_plain_fragments(ContentType type, std::span<const base::ByteView> chunks, std::size_t n) {
  for (std::size_t at = 0; at < n; at += fragment_limit) {
    std::size_t end = std::min(n, at + fragment_limit);
    encrypt_and_queue_fragment(PlainFragment{type, ProtocolVersion::Tls12, PlaintextChunks(chunks, at, end)});
  }
}

std::uint64_t CommonState::data_records_left() const {
  const RecordLayer& r = records;
  // Avoids unsigned wrap-around once a TLS 1.3 connection has passed the maximum. With a maximum
  // of 100 and write_seq at 98, TLS 1.2 has 2 records left and TLS 1.3 has 3; at 101 both get 0.
  if (r.write_seq > r.write_seq_max) return 0;
  // TLS 1.3 still protects the record at the maximum and then updates keys;
  // TLS 1.2 has no key update and closes there instead.
  return r.write_seq_max - r.write_seq + (is_tls13() ? 1 : 0);
}

TlsResult<std::size_t> CommonState::write_plaintext(std::span<const base::ByteView> chunks,
                                                    ChunkVecBuffer& plaintext_out) {
  // QUIC protects application data itself; no record may carry it here.
  if (quic_mode) return tls_fail(TlsError::general("application data travels in QUIC packets"));
  // Comes before the length check, so even an empty write moves a waiting key update into tls_out.
  flush_pending_key_update();
  std::size_t len = total_length(chunks);
  if (app_data_send_open) {
    if (len == 0) return 0;
    return write_early_data(chunks);
  }
  // A result of 0 means the buffer is full, not an error. With a limit of 65536 and 60000 bytes
  // waiting, a write of 10000 takes 5536.
  std::size_t n = plaintext_out.apply_limit(len);
  if (n == 0) return 0;
  base::Bytes copy(n);
  PlaintextChunks(chunks, 0, n).copy_to(copy);
  plaintext_out.append(std::move(copy));
  return n;
}

TlsResult<std::size_t> CommonState::write_early_data(std::span<const base::ByteView> chunks) {
  // The limit is applied to the plaintext size; record headers and protection overhead come on
  // top.
  std::size_t n = tls_out.apply_limit(total_length(chunks));
  if (n == 0) return 0;
  std::uint64_t left = data_records_left();
  if (left == 0) {
    // Only TLS 1.2 gets here with write_seq at its maximum: close there, as
    // the send path would have done with the data silently dropped.
    if (records.write_seq == records.write_seq_max) send_close_notify();
    return tls_fail(TlsError::Kind::EncryptError);
  }
  // Rounds up to whole records: 40000 bytes at 16384 each need 3, so with 2 left n becomes 32768.
  // The product stays below the old n and cannot overflow.
  if (left < (n + fragment_limit - 1) / fragment_limit) n = static_cast<std::size_t>(left) * fragment_limit;
  send_plain_fragments(ContentType::ApplicationData, chunks, n);
  return n;
}

void CommonState::start_traffic(ChunkVecBuffer* plaintext_out) {
  app_data_receive_open = true;
  app_data_send_open = true;
  if (!plaintext_out) return;
  // These bytes were already reported as taken, so they are sent without applying the limit of
  // tls_out.
  while (auto chunk = plaintext_out->pop_front_chunk()) {
    base::ByteView one[] = {*chunk};
    send_plain_fragments(ContentType::ApplicationData, one, chunk->size());
  }
}

void CommonState::take_received_plaintext(base::ByteView bytes) {
  // Arriving application data restores the key update allowance to its starting value.
  abuse_counters.key_updates_left = 32;
  if (bytes.empty()) return;
  // If 30 bytes of the sink are free and 50 arrive, 20 go to plaintext_in. The next data then
  // skips the sink, or it would overtake those 20.
  if (plaintext_in.is_empty() && plaintext_sink_used < plaintext_sink.size()) {
    std::size_t k = std::min(bytes.size(), plaintext_sink.size() - plaintext_sink_used);
    std::memcpy(plaintext_sink.data() + plaintext_sink_used, bytes.data(), k);
    plaintext_sink_used += k;
    bytes = bytes.subspan(k);
    if (bytes.empty()) return;
  }
  plaintext_in.append(base::Bytes(bytes.begin(), bytes.end()));
}

IoStatus CommonState::current_io_state() const {
  return IoStatus{tls_out.length(), plaintext_in.length(), close_notify_received};
}

void handshake_flight_add(base::Bytes& flight, TranscriptSink& transcript, const msgs::HandshakeMessagePayload& message) {
  std::size_t start = flight.size();
  msgs::handshake_message_encode(message, flight);
  // The view is taken after encoding, since growth may move the buffer, and starts at the new
  // message so that earlier ones are not hashed twice.
  transcript.add_message_bytes(base::ByteView(flight).subspan(start));
}

}  // namespace zelmio::tls
