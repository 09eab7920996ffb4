#pragma once
// CommonState: the part of a client connection that every handshake state
// shares: the record layer with its protection and sequence numbers, the
// send path that turns messages into queued records, the plaintext buffers
// on both sides of the application, and the alert rules.
//
// Used by the handshake states and the receive loop (client/conn.h), by the
// key schedule (tls13/key_schedule.h, which installs keys and queues key
// updates) and by the stream adapter (write_plaintext, send_close_notify).
// In QUIC mode (RFC 9001) nothing becomes a record: handshake messages go to
// the QUIC handshake queue, an alert only sets quic_alert, and the secrets
// of each level wait in their slots for the QUIC transport.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tls/crypto/crypto.h"
#include "tls/msgs/message.h"
#include "tls/record_layer/vecbuf.h"

namespace zelmio::tls {

inline constexpr std::uint64_t kSeqSoftLimit = 0xffff'ffff'ffff'0000;
inline constexpr std::uint64_t kSeqHardLimit = 0xffff'ffff'ffff'fffe;
inline constexpr std::size_t kPlaintextInLimit = 16384;
inline constexpr std::size_t kTlsOutLimit = 65536;
inline constexpr std::size_t kPlaintextOutLimit = 65536;

enum class DirectionState : std::uint8_t { NoKeys, KeysPrepared, Active };
enum class PreEncryptAction : std::uint8_t { Proceed, KeyUpdateOrClose, Refuse };

struct RecordLayer {
  std::unique_ptr<RecordEncrypter> encrypter = refusing_encrypter();
  std::unique_ptr<RecordDecrypter> decrypter = refusing_decrypter();
  std::uint64_t write_seq = 0;
  std::uint64_t write_seq_max = 0;
  std::uint64_t read_seq = 0;
  DirectionState encrypt_state = DirectionState::NoKeys;
  DirectionState decrypt_state = DirectionState::NoKeys;
  bool has_decrypted_record = false;
  // Early-data records the server may have refused and we try to skip.
  std::size_t trial_decryption_allowance = 0;

  // A new encrypter: the old one is released, write_seq restarts at 0 and its
  // maximum is the smaller of the suite's limit and the soft limit.
  void set_encrypter(std::unique_ptr<RecordEncrypter> e, std::uint64_t confidentiality_limit, DirectionState state);
  void set_decrypter(std::unique_ptr<RecordDecrypter> d, DirectionState state);
  PreEncryptAction pre_encrypt_action() const;
  bool is_encrypting() const { return encrypt_state == DirectionState::Active; }
  bool is_decrypting() const { return decrypt_state == DirectionState::Active; }
};

class QuicKeyBuilder;  // tls/crypto/quic.h

enum class QuicVersion : std::uint8_t { V1, V2 };

// The two secrets of one QUIC encryption level, and what keys are built with.
struct QuicSecrets {
  const QuicKeyBuilder* builder = nullptr;
  const Tls13CipherSuite* suite = nullptr;
  HashBlock client;
  HashBlock server;
  bool is_client = true;
  QuicVersion version = QuicVersion::V1;
};

// One queued handshake payload for the QUIC transport.
struct QuicHandshakeBytes {
  bool must_encrypt = false;
  base::Bytes bytes;
};

struct AbuseCounters {
  std::uint8_t warning_alerts_left = 4;
  std::uint8_t renegotiations_left = 1;
  std::uint8_t key_updates_left = 32;
  std::uint8_t middlebox_ccs_left = 2;
};

struct IoStatus {
  std::uint64_t tls_bytes_pending = 0;
  std::uint64_t plaintext_bytes_ready = 0;
  bool peer_closed = false;
  bool operator==(const IoStatus&) const = default;
};

// Where the messages of an outgoing flight are also recorded: the running
// transcript hash of the handshake.
class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  virtual void add_message_bytes(base::ByteView encoded) = 0;
};

class CommonState {
 public:
  CommonState();

  RecordLayer records;
  std::optional<ProtocolVersion> version;
  std::optional<SupportedCipherSuite> suite;
  std::optional<base::Bytes> alpn_protocol;
  std::size_t fragment_limit = kMaxFragmentLen;
  ChunkVecBuffer plaintext_in{kPlaintextInLimit};
  // A reader's own buffer, lent for one processing step: received
  // application data is copied straight into it (while plaintext_in is
  // empty, so order holds) instead of into a chunk of its own and out again.
  std::span<std::uint8_t> plaintext_sink;
  std::size_t plaintext_sink_used = 0;
  ChunkVecBuffer tls_out{kTlsOutLimit};
  std::optional<base::Bytes> pending_key_update_record;
  bool app_data_send_open = false;
  bool app_data_receive_open = false;
  bool closing_alert_sent = false;
  bool close_notify_sent = false;
  bool close_notify_received = false;
  bool transport_eof_seen = false;
  bool handshake_aligned = true;
  bool key_update_due = false;
  bool allow_secret_extraction = false;
  AbuseCounters abuse_counters;
  // The server's certificate chain (end entity first) once it was verified,
  // or taken over from a resumed session.
  std::optional<std::vector<base::Bytes>> peer_certificates;
  std::uint32_t tls13_tickets_received = 0;
  // 0-RTT data is still written under the early-data key.
  bool early_data_sending = false;

  bool quic_mode = false;
  QuicVersion quic_version = QuicVersion::V1;
  std::optional<AlertDescription> quic_alert;
  std::vector<QuicHandshakeBytes> quic_handshake_queue;
  std::optional<base::Bytes> quic_transport_params;
  // The client's 0-RTT secret, handed to QUIC instead of a record encrypter.
  std::optional<HashBlock> quic_early_secret;
  std::optional<QuicSecrets> quic_handshake_secrets;
  std::optional<QuicSecrets> quic_traffic_secrets;

  // Queues a whole message, fragmented; protected when `must_encrypt`.
  void send_msg(msgs::TlsMessage message, bool must_encrypt);
  void encrypt_and_queue_fragment(const PlainFragment& fragment);
  void queue_record(OutboundRecord record);
  void send_close_notify();
  void send_warning_alert(AlertDescription description);
  // Queues a fatal alert and hands the error back for the caller to return.
  TlsError send_fatal_alert(AlertDescription description, TlsError error);
  TlsError send_cert_verify_error_alert(TlsError error);
  [[nodiscard]] TlsVoid process_alert(const msgs::AlertMessagePayload& alert);

  // The application's write: how many bytes were taken (buffered in
  // `plaintext_out` before the handshake ends). Once the sending sequence
  // space is used up, data can no longer be protected: the write fails with
  // EncryptError instead of reporting bytes that would never be sent (TLS 1.2
  // also queues close_notify at that point). A write that reaches the TLS 1.3
  // limit is cut after the record that sets `key_update_due`, so the writer
  // renews the keys before anything else is protected.
  [[nodiscard]] TlsResult<std::size_t> write_plaintext(std::span<const base::ByteView> chunks, ChunkVecBuffer& plaintext_out);
  [[nodiscard]] TlsResult<std::size_t> write_early_data(std::span<const base::ByteView> chunks);
  void start_traffic(ChunkVecBuffer* plaintext_out);
  // Received application data: into the lent reader's buffer as far as it
  // goes, the rest into plaintext_in.
  void take_received_plaintext(base::ByteView bytes);
  IoStatus current_io_state() const;

  bool is_tls13() const { return version == ProtocolVersion::Tls13; }

 private:
  void send_plain_fragments(ContentType type, std::span<const base::ByteView> chunks, std::size_t n);
  // How many more data records the current keys may protect.
  std::uint64_t data_records_left() const;
  void flush_pending_key_update();
};

// Appends one encoded handshake message to a flight and to the transcript.
void handshake_flight_add(base::Bytes& flight, TranscriptSink& transcript, const msgs::HandshakeMessagePayload& message);

// The alert that answers a certificate or signature verification failure.
AlertDescription cert_verify_error_alert(const TlsError& error);

}  // namespace zelmio::tls
