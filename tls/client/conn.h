#pragma once
// The receive side of a client connection and the contract with its
// handshake states. read_tls moves transport bytes into the receive buffer;
// process_new_packets cuts them into records, removes protection in place,
// joins handshake messages that span records, answers what the connection
// answers itself (compatibility ChangeCipherSpec, alerts, renegotiation
// requests) and hands every other message to the current HandshakeState;
// write_tls moves queued records to the transport.
//
// The first error is final: it takes the state's place and every later call
// returns a copy. After an error the caller should still write_tls, so that
// the alert queued for the peer goes out.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tls/crypto/crypto.h"
#include "tls/keys/tls13_key_schedule.h"
#include "tls/msgs/message.h"
#include "tls/msgs/tickets.h"
#include "tls/record_layer/common_state.h"
#include "tls/msgs/io.h"
#include "tls/msgs/record.h"

namespace zelmio::tls {

enum class HandshakeShape : std::uint8_t { Full, FullAfterRetry, Resumed };
enum class EchOutcome : std::uint8_t { EchNotOffered, EchGreaseSent, EchOffered, EchAccepted, EchRejected };

struct ClientConnectionData {
  EarlyDataState early_data_state = EarlyDataState::Disabled;
  std::uint64_t early_data_left = 0;
  std::optional<HandshakeShape> handshake_shape;
  // The key-exchange group in use, and whether its exchange was completed.
  std::optional<NamedGroup> kx_group;
  bool kx_completed = false;
  EchOutcome ech_outcome = EchOutcome::EchNotOffered;
};

// What a state's handle_message may touch besides the message, for the call.
struct HandshakeContext {
  CommonState& common;
  ClientConnectionData& data;
  // Application data written before the handshake ended; the state that
  // completes the handshake hands it to start_traffic.
  ChunkVecBuffer& pending_plaintext;
};

// The traffic keys and sequence numbers of an established connection.
struct ExtractedSecrets {
  std::uint64_t tx_seq = 0;
  TrafficKeys tx;
  std::uint64_t rx_seq = 0;
  TrafficKeys rx;
};

// What a ticket that reaches a handed-over connection is stored with.
struct HandoverTicketContext {
  std::optional<std::vector<base::Bytes>> peer_certificates;
};

// An established connection whose record protection is carried on
// elsewhere: the keys of a direction's next epoch, and tickets the other
// record layer receives. Destroying it wipes every secret it holds.
class HandoverState {
 public:
  virtual ~HandoverState() = default;
  [[nodiscard]] virtual TlsResult<TrafficKeys> update_traffic_keys(tls13::Side side) = 0;
  [[nodiscard]] virtual TlsVoid accept_handover_ticket(const HandoverTicketContext& context,
                                         const msgs::Tls13NewSessionTicketPayload& ticket) = 0;
};

// One state of the client handshake (and, at its end, of the traffic
// phase). handle_message consumes the state: it is handed its own owner and
// returns the state that follows (itself, or a new one built from it).
// Messages borrow the receive buffer; anything kept must be copied.
class HandshakeState {
 public:
  virtual ~HandshakeState() = default;
  [[nodiscard]] virtual TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                                    HandshakeContext& cx,
                                                                    msgs::TlsMessage message) = 0;
  [[nodiscard]] virtual TlsVoid export_keying_material(std::span<std::uint8_t>, base::ByteView, std::optional<base::ByteView>) const {
    return tls_fail(TlsError::Kind::HandshakeNotComplete);
  }
  [[nodiscard]] virtual TlsResult<ExtractedSecrets> extract_traffic_secrets() const {
    return tls_fail(TlsError::Kind::HandshakeNotComplete);
  }
  [[nodiscard]] virtual TlsVoid request_key_update(CommonState&) { return tls_fail(TlsError::Kind::HandshakeNotComplete); }
  virtual void on_decrypt_error() const {}
  // Consumes the state: only an established connection can be handed over.
  [[nodiscard]] virtual TlsResult<std::unique_ptr<HandoverState>> into_handover_state(std::unique_ptr<HandshakeState> self) {
    self.reset();
    return tls_fail(TlsError::Kind::HandshakeNotComplete);
  }
  // The same state owning everything it refers to.
  virtual std::unique_ptr<HandshakeState> into_owned_state(std::unique_ptr<HandshakeState> self) { return self; }
};

// One handshake message, whole or partial, inside the receive buffer.
struct HandshakeSpan {
  std::optional<std::uint32_t> declared_length;
  std::size_t start = 0;
  std::size_t end = 0;
  ProtocolVersion record_version{};
  bool complete() const { return declared_length && end - start == *declared_length + 4; }
};

struct MessageDeframer {
  std::vector<HandshakeSpan> spans;
  std::size_t outstanding_discard = 0;
};

inline constexpr std::size_t kMaxRecordPayload = 18431;
inline constexpr std::uint8_t kMaxEmptyFragments = 32;

// One record at the front of `data`: nothing while incomplete, or the
// header's refusal (decided from as few bytes as possible).
struct RecordView {
  ContentType type{};
  ProtocolVersion version{};
  std::size_t payload_offset = 0;  // from the start of `data`
  std::size_t payload_len = 0;
  std::size_t total_len = 0;
};
[[nodiscard]] std::expected<std::optional<RecordView>, InvalidMessage> record_header_read(base::ByteView data);

class ClientConnection {
 public:
  ClientConnection(CommonState common, std::unique_ptr<HandshakeState> state, ClientConnectionData data = {});

  [[nodiscard]] base::Result<std::size_t> read_tls(TlsReader& reader);
  // read_tls in two steps for transports that complete later: where the next
  // bytes go (empty once close_notify arrived: nothing more is read), then
  // how many came (0 is the transport's end).
  [[nodiscard]] base::Result<std::span<std::uint8_t>> receive_window();
  void receive_commit(std::size_t n);
  [[nodiscard]] TlsResult<IoStatus> process_new_packets();
  // process_new_packets, with the application data it opens copied straight
  // into `out` as far as it fits (the rest waits for read_plaintext as
  // usual); how much went into `out`. Plaintext already waiting is not
  // passed over: with any, nothing goes into `out`. On failure, `delivered`
  // still says what went into `out` before it.
  [[nodiscard]] TlsResult<IoStatus> process_new_packets_into(std::span<std::uint8_t> out, std::size_t& delivered);
  [[nodiscard]] base::Result<std::size_t> write_tls(TlsWriter& writer) { return common_.tls_out.chunk_buffer_write_to(writer); }

  // The application's side: plaintext writes (with the key update the
  // record layer asked for) and reads of received plaintext. A write fails
  // once the sending keys may protect no more records.
  [[nodiscard]] TlsResult<std::size_t> write_plaintext(std::span<const base::ByteView> chunks);
  std::size_t read_plaintext(std::span<std::uint8_t> out) { return common_.plaintext_in.read(out); }
  // Nothing leaves a handed-over connection: its keys are used elsewhere.
  void send_close_notify() {
    if (!handed_over_) common_.send_close_notify();
  }
  // Our sending keys move on (TLS 1.3 KeyUpdate, asking the peer to follow).
  [[nodiscard]] TlsVoid refresh_traffic_keys();
  // RFC 5705 / RFC 8446 section 7.5 keying material, once the handshake ended.
  [[nodiscard]] TlsVoid export_keying_material(std::span<std::uint8_t> out, base::ByteView label,
                                 std::optional<base::ByteView> context) const;
  // The traffic keys of both directions with the sequence numbers of their
  // next records, for a record layer elsewhere. Refused unless the
  // configuration lets secrets leave the connection.
  [[nodiscard]] TlsResult<ExtractedSecrets> extract_secrets() const;
  // Gives the established connection away: from here on it only fails
  // (with the hand-over's own error when that failed). Refused, leaving the
  // connection as it was, unless the configuration lets secrets leave.
  [[nodiscard]] TlsResult<std::unique_ptr<HandoverState>> into_handover_state();

  CommonState& common() { return common_; }
  const CommonState& common() const { return common_; }
  ClientConnectionData& data() { return data_; }
  const ClientConnectionData& data() const { return data_; }
  DeframerBuffer& receive_buffer() { return buffer_; }
  ChunkVecBuffer& pending_plaintext() { return pending_plaintext_; }
  const MessageDeframer& deframer() const { return deframer_; }
  // The stored error once the connection failed.
  const TlsError* error() const { return std::get_if<TlsError>(&slot_); }
  bool is_handshaking() const { return !common_.app_data_send_open || !common_.app_data_receive_open; }

 private:
  struct Message {
    ContentType type{};
    ProtocolVersion version{};
    std::span<std::uint8_t> payload;
  };
  void report_record_error(HandshakeState* state, const TlsError& error);
  // A handshake record payload at [start, end) of the buffer: joined to any partial message, split into whole ones.
  std::optional<TlsError> handshake_input(std::size_t start, std::size_t end, ProtocolVersion version);
  std::vector<HandshakeSpan> split(std::size_t start, std::size_t end, ProtocolVersion version) const;
  Message take_handshake_message(std::size_t& pending_discard);

  CommonState common_;
  std::variant<std::unique_ptr<HandshakeState>, TlsError> slot_;
  MessageDeframer deframer_;
  DeframerBuffer buffer_;
  ChunkVecBuffer pending_plaintext_{kPlaintextOutLimit};
  std::uint8_t empty_fragment_run_ = 0;
  bool handed_over_ = false;
  ClientConnectionData data_;
};

// The message a state refuses: InappropriateHandshakeMessage for a parsed
// handshake message, InappropriateMessage for anything else.
TlsError inappropriate_handshake_message(const msgs::TlsMessagePayload& payload,
                                         std::vector<ContentType> allowed_content,
                                         std::vector<HandshakeType> allowed_handshake);

}  // namespace zelmio::tls
