/*
 * Drives one client connection: it cuts received bytes into TLS records, decrypts them, joins
 * handshake fragments into whole messages and hands each message to the current handshake state,
 * which returns the next state. Callers fill the buffer through receive_window and receive_commit,
 * or read_tls, and then call process_new_packets. slot_ holds either the live state or the error
 * that ended the connection, and once an error is stored, later processing returns it again.
 * Handshake bytes stay in the buffer, described by offset spans, until the last of them has been
 * taken, so buffer discards and offsets must move together.
 */
#include "tls/client/conn.h"

#include <algorithm>
#include <cstring>

namespace zelmio::tls {

// Three outcomes: an error for a header that can never become valid, an empty optional when more
// bytes are needed, or a view of one whole record. Each field is checked as soon as its bytes are
// there, so a bad type fails on the first byte. A header of 5 bytes announcing 5 more yields a
// view only once 10 bytes are present.
std::expected<std::optional<RecordView>, InvalidMessage> record_header_read(base::ByteView data) {
  if (data.empty()) return std::nullopt;
  std::uint8_t type = data[0];
  if (type < 20 || type > 24) return std::unexpected(InvalidMessage(InvalidMessageKind::InvalidContentType));
  if (data.size() < 3) return std::nullopt;
  auto version = static_cast<ProtocolVersion>(static_cast<std::uint16_t>((data[1] << 8) | data[2]));
  // Unknown minor versions are tolerated as long as the major byte is 3.
  if (!is_named(version) && data[1] != 0x03) {
    return std::unexpected(InvalidMessage(InvalidMessageKind::UnknownProtocolVersion));
  }
  if (data.size() < 5) return std::nullopt;
  std::size_t len = static_cast<std::size_t>((data[3] << 8) | data[4]);
  // Only application data may have an empty payload at the record layer.
  if (len == 0 && type != code_of(ContentType::ApplicationData)) {
    return std::unexpected(InvalidMessage(InvalidMessageKind::InvalidEmptyPayload));
  }
  if (len > kMaxRecordPayload) return std::unexpected(InvalidMessage(InvalidMessageKind::MessageTooLarge));
  if (data.size() < 5 + len) return std::nullopt;
  return RecordView{static_cast<ContentType>(type), version, 5, len, 5 + len};
}

ClientConnection::ClientConnection(CommonState common, std::unique_ptr<HandshakeState> state,
                                   ClientConnectionData data)
    : common_(std::move(common)), slot_(std::move(state)), data_(data) {
  deframer_.spans.reserve(16);
}

// Refuses new input while decrypted data waits unread, which bounds memory. After close_notify the
// window is empty, since nothing that follows it is processed.
base::Result<std::span<std::uint8_t>> ClientConnection::receive_window() {
  if (common_.plaintext_in.is_full()) return base::fail_other("received plaintext buffer full");
  if (common_.close_notify_received) return std::span<std::uint8_t>{};
  return deframer_buffer_window(buffer_, !deframer_.spans.empty());
}

void ClientConnection::receive_commit(std::size_t n) {
  deframer_buffer_commit(buffer_, n);
  // A commit of zero bytes is how the caller reports the end of the transport.
  if (n == 0) common_.transport_eof_seen = true;
}

base::Result<std::size_t> ClientConnection::read_tls(TlsReader& reader) {
  auto window = receive_window();
  if (!window) return std::unexpected(window.error());
  // An empty window returns 0 without a commit, so it is not mistaken for the transport ending.
  if (window->empty()) return 0;
  auto n = reader.read(*window);
  if (!n) return n;
  receive_commit(*n);
  return *n;
}

TlsResult<std::size_t> ClientConnection::write_plaintext(std::span<const base::ByteView> chunks) {
  // After a handover the slot always holds an error, so the get cannot throw. Other stored errors
  // are not checked here.
  if (handed_over_) return tls_fail(std::get<TlsError>(slot_));
  auto n = common_.write_plaintext(chunks, pending_plaintext_);
  // The flag is cleared before the request, so one due update leads to at most one request. The
  // slot may hold an error by now, hence get_if.
  if (common_.key_update_due) {
    common_.key_update_due = false;
    if (auto* state = std::get_if<std::unique_ptr<HandshakeState>>(&slot_)) {
      (void)(*state)->request_key_update(common_);
    }
  }
  return n;
}

TlsVoid ClientConnection::refresh_traffic_keys() {
  if (const auto* stored = std::get_if<TlsError>(&slot_)) return tls_fail(*stored);
  return std::get<std::unique_ptr<HandshakeState>>(slot_)->request_key_update(common_);
}

TlsVoid ClientConnection::export_keying_material(std::span<std::uint8_t> out, base::ByteView label,
                                                 std::optional<base::ByteView> context) const {
  if (const auto* stored = std::get_if<TlsError>(&slot_)) return tls_fail(*stored);
  return std::get<std::unique_ptr<HandshakeState>>(slot_)->export_keying_material(out, label, context);
}

namespace {
constexpr std::string_view kExtractionDisabled = "secret extraction is disabled";
constexpr std::string_view kHandedOver = "connection was handed over";
}  // namespace

TlsResult<ExtractedSecrets> ClientConnection::extract_secrets() const {
  if (const auto* stored = std::get_if<TlsError>(&slot_)) return tls_fail(*stored);
  if (!common_.allow_secret_extraction) return tls_fail(TlsError::general(std::string(kExtractionDisabled)));
  auto secrets = std::get<std::unique_ptr<HandshakeState>>(slot_)->extract_traffic_secrets();
  if (!secrets) return secrets;
  // The state knows the keys but not the record counters. Both sequence numbers must be the
  // current ones, or whoever continues with these secrets would fail to decrypt or would reuse a
  // nonce.
  secrets->tx_seq = common_.records.write_seq;
  secrets->rx_seq = common_.records.read_seq;
  return secrets;
}

TlsResult<std::unique_ptr<HandoverState>> ClientConnection::into_handover_state() {
  if (const auto* stored = std::get_if<TlsError>(&slot_)) return tls_fail(*stored);
  if (!common_.allow_secret_extraction) return tls_fail(TlsError::general(std::string(kExtractionDisabled)));
  auto state = std::move(std::get<std::unique_ptr<HandshakeState>>(slot_));
  // Taken before the move, because the call runs on the object whose ownership it receives as an
  // argument.
  HandshakeState* current = state.get();
  auto handover = current->into_handover_state(std::move(state));
  // The state is gone whether or not the handover worked, so the slot gets an error in both cases
  // and the connection cannot be used further.
  slot_ = handover ? TlsError::general(std::string(kHandedOver)) : handover.error();
  handed_over_ = handover.has_value();
  return handover;
}

void ClientConnection::report_record_error(HandshakeState* state, const TlsError& error) {
  switch (error.kind()) {
    case TlsError::Kind::InvalidMessage:
      (void)common_.send_fatal_alert(AlertDescription::DecodeError, error);
      break;
    case TlsError::Kind::DecryptError:
      // The state hears of the failure before the alert goes out. It may be null.
      if (state) state->on_decrypt_error();
      (void)common_.send_fatal_alert(AlertDescription::BadRecordMac, error);
      break;
    case TlsError::Kind::PeerSentOversizedRecord:
      (void)common_.send_fatal_alert(AlertDescription::RecordOverflow, error);
      break;
    default: break;
  }
}

// Cuts a byte range that begins at a message header into spans, one per message. A header is one
// type byte and a 3-byte big-endian length. With 20 bytes and a first length of 6, the first span
// covers 10 bytes and the rest is parsed as the next message.
std::vector<HandshakeSpan> ClientConnection::split(std::size_t start, std::size_t end,
                                                   ProtocolVersion version) const {
  std::vector<HandshakeSpan> out;
  auto b = buffer_.filled();
  while (start < end) {
    std::size_t rem = end - start;
    // Too short to hold the length, so the span stays open until more bytes are joined to it.
    if (rem < 4) {
      out.push_back({std::nullopt, start, end, version});
      break;
    }
    std::uint32_t len = (std::uint32_t{b[start + 1]} << 16) | (std::uint32_t{b[start + 2]} << 8) | b[start + 3];
    // Strictly less means bytes are left for another message. Otherwise this span takes the rest,
    // whether it fits exactly or is still short.
    if (len < rem - 4) {
      out.push_back({len, start, start + 4 + len, version});
      start += 4 + len;
      continue;
    }
    out.push_back({len, start, end, version});
    break;
  }
  return out;
}

// Adds one record's handshake bytes to the spans and joins them to an unfinished message. Offsets
// refer to the filled part of the buffer.
std::optional<TlsError> ClientConnection::handshake_input(std::size_t start, std::size_t end,
                                                          ProtocolVersion version) {
  auto& spans = deframer_.spans;
  if (spans.empty() || spans.back().complete()) {
    auto more = split(start, end, version);
    spans.insert(spans.end(), more.begin(), more.end());
  } else {
    // These bytes continue the previous message and do not start with a header, so they are kept
    // raw and parsed only after joining.
    spans.push_back({std::nullopt, start, end, version});
  }
  // Coalesce: move each fragment over the record header before it.
  while (true) {
    // Ends when no span is unfinished, or when the unfinished one is last and must wait for
    // another record. With fragments at 5..15 and 20..30, the second moves to 15..25 and the
    // joined range 5..25 is split again, as it may now hold several messages.
    auto first = std::find_if(spans.begin(), spans.end(), [](const HandshakeSpan& s) { return !s.complete(); });
    if (first == spans.end() || first + 1 == spans.end()) break;
    auto next = first + 1;
    std::size_t len = next->end - next->start;
    std::uint8_t* live = buffer_.filled().data();
    std::memmove(live + first->end, live + next->start, len);
    std::size_t joined_start = first->start;
    std::size_t joined_end = first->end + len;
    ProtocolVersion joined_version = first->record_version;
    auto at = spans.erase(first, next + 1);
    auto resplit = split(joined_start, joined_end, joined_version);
    spans.insert(at, resplit.begin(), resplit.end());
  }
  // The limit applies to the announced length, so an oversized message is refused before its body
  // has been buffered.
  for (const auto& s : spans) {
    if (s.declared_length && *s.declared_length > kMaxJoinedHandshake) {
      return TlsError::invalid_message(InvalidMessageKind::HandshakePayloadTooLarge);
    }
  }
  return std::nullopt;
}

// Requires a complete front span. The returned payload points into the buffer, so nothing may be
// discarded until the message has been handled.
ClientConnection::Message ClientConnection::take_handshake_message(std::size_t& pending_discard) {
  HandshakeSpan span = deframer_.spans.front();
  deframer_.spans.erase(deframer_.spans.begin());
  // Several messages can share a record, so the records' bytes are released only with the last
  // span. Two messages in a 105-byte record: the first releases nothing, the second releases all
  // 105.
  if (deframer_.spans.empty()) {
    pending_discard += deframer_.outstanding_discard;
    deframer_.outstanding_discard = 0;
  }
  return Message{ContentType::Handshake, span.record_version,
                 buffer_.filled().subspan(span.start, span.end - span.start)};
}

namespace {

AlertDescription alert_for_decode_failure(InvalidMessageKind kind) {
  switch (kind) {
    case InvalidMessageKind::DuplicateExtension:
    case InvalidMessageKind::PreSharedKeyIsNotFinalExtension: return AlertDescription::IllegalParameter;
    case InvalidMessageKind::UnknownHelloRetryRequestExtension: return AlertDescription::UnsupportedExtension;
    default: return AlertDescription::DecodeError;
  }
}

bool is_hello_request(const msgs::TlsMessagePayload& payload) {
  const auto* hs = std::get_if<msgs::HandshakeMessage>(&payload);
  return hs && hs->parsed.type() == HandshakeType::HelloRequest;
}

}  // namespace

// Handles messages until the buffer holds no further whole record or message, or close_notify
// arrives. The state is moved out for the duration, and every exit puts something back into the
// slot: the new state on success, the error on failure.
TlsResult<IoStatus> ClientConnection::process_new_packets() {
  if (const auto* stored = std::get_if<TlsError>(&slot_)) return tls_fail(*stored);
  std::unique_ptr<HandshakeState> state = std::move(std::get<std::unique_ptr<HandshakeState>>(slot_));
  slot_ = TlsError(TlsError::Kind::HandshakeNotComplete);
  // Records whose handshake bytes still wait in spans were already decrypted and counted by an
  // earlier call, so reading resumes behind them.
  std::size_t processed = deframer_.outstanding_discard;
  std::size_t pending_discard = 0;

  auto fail = [&](TlsError e) -> TlsResult<IoStatus> {
    state.reset();
    slot_ = e;
    buffer_.discard(pending_discard);
    return tls_fail(std::move(e));
  };
  HandshakeContext cx{common_, data_, pending_plaintext_};

  while (true) {
    std::optional<Message> message;
    // Waiting messages go before any new record, because handling one can change the keys needed
    // for the next record.
    if (!deframer_.spans.empty() && deframer_.spans.front().complete()) {
      message = take_handshake_message(pending_discard);
    }
    while (!message) {
      auto header = record_header_read(buffer_.filled().subspan(processed));
      if (!header) {
        TlsError e = TlsError::invalid_message(header.error());
        report_record_error(state.get(), e);
        return fail(e);
      }
      if (!*header) break;
      const RecordView& view = **header;
      auto payload = buffer_.filled().subspan(processed + view.payload_offset, view.payload_len);
      Message plain{view.type, view.version, payload};

      bool spans_empty = deframer_.spans.empty();
      bool pass = false;
      // Some records arrive unencrypted although decryption is on. In TLS 1.3 these are the
      // compatibility ChangeCipherSpec and a short alert from a server that has not yet sent a
      // record we could decrypt. Neither is let through in the middle of a handshake message.
      if (common_.is_tls13()) {
        pass = spans_empty && (view.type == ContentType::ChangeCipherSpec ||
                               (view.type == ContentType::Alert && view.payload_len <= 2 &&
                                !common_.records.has_decrypted_record));
      } else {
        pass = spans_empty && view.type == ContentType::ChangeCipherSpec;
      }
      bool decrypted = !pass && common_.records.is_decrypting();
      if (!decrypted && view.payload_len > kMaxFragmentLen) {
        // A plaintext record may carry at most 2^14 bytes (RFC 8446 5.1);
        // the header check alone lets the protected-record allowance through.
        TlsError e(TlsError::Kind::PeerSentOversizedRecord);
        report_record_error(state.get(), e);
        return fail(e);
      }
      if (decrypted) {
        std::uint64_t seq = common_.records.read_seq;
        auto opened = common_.records.decrypter->decrypt_record(InboundRecord{view.type, view.version, payload}, seq);
        if (!opened) {
          report_record_error(state.get(), opened.error());
          return fail(opened.error());
        }
        // Advances only after a successful decryption, so it stays in step with the peer's
        // counter.
        ++common_.records.read_seq;
        common_.records.has_decrypted_record = true;
        if (seq == kSeqSoftLimit && !common_.closing_alert_sent) common_.send_close_notify();
        plain = Message{opened->type, opened->version, opened->payload};
      }
      // A handshake message split over records may not have other record types between its parts.
      if (!deframer_.spans.empty() && plain.type != ContentType::Handshake) {
        return fail(TlsError::peer_misbehaved(PeerMisbehaved::MessageInterleavedWithHandshakeMessage));
      }
      // Empty records cost work but bring no progress, so only a limited run is accepted. The
      // counter is a member, so a run continues across calls.
      if (plain.payload.empty()) {
        if (empty_fragment_run_ >= kMaxEmptyFragments) {
          return fail(TlsError::peer_misbehaved(PeerMisbehaved::TooManyEmptyFragments));
        }
        ++empty_fragment_run_;
      } else {
        empty_fragment_run_ = 0;
      }
      processed += view.total_len;
      if (plain.type == ContentType::Handshake) {
        deframer_.outstanding_discard = processed;
        // Works only because the payload, decrypted or not, still lies inside the buffer.
        std::size_t start = static_cast<std::size_t>(plain.payload.data() - buffer_.filled().data());
        if (auto e = handshake_input(start, start + plain.payload.size(), plain.version)) return fail(*e);
        // Tells the states whether the handshake bytes received so far end on a message boundary.
        common_.handshake_aligned = std::all_of(deframer_.spans.begin(), deframer_.spans.end(),
                                                [](const HandshakeSpan& s) { return s.complete(); });
        if (!deframer_.spans.empty() && deframer_.spans.front().complete()) {
          message = take_handshake_message(pending_discard);
        }
        continue;
      }
      pending_discard = view.total_len;
      message = plain;
    }
    if (!message) break;

    // Dispatch.
    Message& m = *message;
    bool dropped = false;
    // TLS 1.3 peers may send a dummy ChangeCipherSpec for middleboxes during the handshake. It is
    // dropped if it is the single byte 0x01 and the allowance is not used up; any other content is
    // fatal.
    if (m.type == ContentType::ChangeCipherSpec && !common_.app_data_receive_open && common_.is_tls13()) {
      if (m.payload.size() == 1 && m.payload[0] == 0x01) {
        if (common_.abuse_counters.middlebox_ccs_left == 0) {
          return fail(TlsError::peer_misbehaved(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec));
        }
        --common_.abuse_counters.middlebox_ccs_left;
        dropped = true;
      } else {
        return fail(common_.send_fatal_alert(AlertDescription::UnexpectedMessage,
                                             TlsError::peer_misbehaved(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec)));
      }
    }
    if (!dropped) {
      auto decoded = msgs::message_payload_decode(m.type, m.version, m.payload);
      if (!decoded) {
        return fail(common_.send_fatal_alert(alert_for_decode_failure(decoded.error().kind()),
                                             TlsError::invalid_message(decoded.error())));
      }
      if (const auto* alert = std::get_if<msgs::AlertMessagePayload>(&*decoded)) {
        auto done = common_.process_alert(*alert);
        // A TLS 1.2 server asking to renegotiate is turned down with a warning, and the connection
        // goes on until the allowance runs out.
        if (!done) return fail(done.error());
      } else if (common_.app_data_receive_open && !common_.is_tls13() && is_hello_request(*decoded)) {
        if (common_.abuse_counters.renegotiations_left == 0) {
          return fail(TlsError::peer_misbehaved(PeerMisbehaved::TooManyRenegotiationRequests));
        }
        --common_.abuse_counters.renegotiations_left;
        common_.send_warning_alert(AlertDescription::NoRenegotiation);
      } else {
        // The state gives itself away and returns its successor. After an error there is no state
        // to go back to, which is why fail stores the error.
        auto next = state->handle_message(std::move(state), cx, msgs::TlsMessage{m.version, std::move(*decoded)});
        if (!next) {
          TlsError e = next.error();
          if (e.kind() == TlsError::Kind::InappropriateMessage ||
              e.kind() == TlsError::Kind::InappropriateHandshakeMessage) {
            (void)common_.send_fatal_alert(AlertDescription::UnexpectedMessage, e);
          }
          return fail(e);
        }
        // A returned state may still refer to the message in the buffer, so it is made
        // self-contained before those bytes are discarded below.
        state = (*next)->into_owned_state(std::move(*next));
      }
    }
    if (common_.close_notify_received) {
      // Whatever follows close_notify is thrown away with it. The spans are cleared further down,
      // as their offsets would point at bytes that are gone.
      pending_discard = buffer_.used;
      break;
    }
    // Discarding shifts the buffer front, so the read position moves back by the same amount. With
    // 105 processed and 105 discarded, reading goes on at 0.
    processed = processed > pending_discard ? processed - pending_discard : 0;
    buffer_.discard(pending_discard);
    pending_discard = 0;
  }
  buffer_.discard(pending_discard);
  if (common_.close_notify_received) {
    deframer_.spans.clear();
    deframer_.outstanding_discard = 0;
  }
  slot_ = std::move(state);
  return common_.current_io_state();
}

// Lends the caller's buffer as the plaintext sink for one call. delivered is set even when
// processing fails, and the sink is cleared afterwards so that no later call writes into memory
// the caller may have released.
TlsResult<IoStatus> ClientConnection::process_new_packets_into(std::span<std::uint8_t> out, std::size_t& delivered) {
  common_.plaintext_sink = out;
  common_.plaintext_sink_used = 0;
  auto status = process_new_packets();
  delivered = common_.plaintext_sink_used;
  common_.plaintext_sink = {};
  common_.plaintext_sink_used = 0;
  return status;
}

TlsError inappropriate_handshake_message(const msgs::TlsMessagePayload& payload,
                                         std::vector<ContentType> allowed_content,
                                         std::vector<HandshakeType> allowed_handshake) {
  // For a handshake message the error names the handshake type, which says more than the content
  // type, and allowed_content is then ignored.
  if (const auto* hs = std::get_if<msgs::HandshakeMessage>(&payload)) {
    return TlsError::inappropriate_handshake_message(std::move(allowed_handshake), hs->parsed.type());
  }
  return TlsError::inappropriate_message(std::move(allowed_content), msgs::content_type_of(payload));
}

}  // namespace zelmio::tls
