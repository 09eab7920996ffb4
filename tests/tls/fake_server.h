#pragma once
// A test-only TLS 1.3 server made from the library's own encoders, key
// schedule and record protection, sans I/O: it reads our ClientHello and
// writes whatever flight a test asks for, well-formed or not, so that the
// client's refusals can be driven one by one. It never checks what the
// client sends after the ClientHello, apart from reading its alerts.

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "tls/client/conn.h"
#include "tls/crypto/crypto.h"
#include "tls/msgs/message.h"
#include "tls/record_layer/common_state.h"
#include "tls/keys/tls13_key_schedule.h"

namespace zelmio::tls {
// Readable failures.
inline void PrintTo(const TlsError& e, std::ostream* os) { *os << e.debug_text(); }
}  // namespace zelmio::tls

namespace zelmio::tests {

struct ServerIdentity {
  base::Bytes cert_der;
  std::shared_ptr<tls::SigningKey> key;  // ECDSA P-256
};

// Makes a self-signed P-256 certificate for "localhost" with openssl; nothing
// when that fails.
std::optional<ServerIdentity> make_server_identity();

class FakeTls13Server {
 public:
  explicit FakeTls13Server(ServerIdentity identity,
                           tls::CipherSuite suite = tls::CipherSuite::TLS13_AES_128_GCM_SHA256);

  // Takes the ClientHello from the client's first records.
  bool read_client_hello(base::ByteView client_bytes);
  // Takes a whole encoded ClientHello message (an ECH inner hello, say); the
  // transcript starts with `before` (a retry's rolled-up part) when given.
  bool read_client_hello_message(base::ByteView message, base::ByteView before = {});
  // The transcript hash as it would be with `encoded` added.
  tls::HashBlock transcript_hash_with(base::ByteView encoded) const;

  // QUIC mode: handshake messages travel as bare bytes, never as records
  // (what a QUIC transport would carry in CRYPTO frames).
  void use_quic() { quic_ = true; }
  // Resumes with the client's first PSK identity, whose secret is `psk`: the
  // ServerHello selects it and the key schedule starts from it.
  // The client's 0-RTT data is protected with the ticket's suite: the
  // server's own unless `ticket_suite` says otherwise.
  void accept_psk(base::ByteView psk, const tls::Tls13CipherSuite* ticket_suite = nullptr) {
    psk_.assign(psk.begin(), psk.end());
    early_suite_ = ticket_suite;
  }
  // The client early traffic secret over the ClientHello (after accept_psk).
  tls::HashBlock client_early_secret() const;
  // What the client protected under its early traffic key (after
  // accept_psk): its 0-RTT application data, or with `type` Handshake its
  // EndOfEarlyData.
  base::Bytes client_early_data(base::ByteView client_bytes,
                                tls::ContentType type = tls::ContentType::ApplicationData) const;
  const tls::HashBlock& client_handshake_secret() const { return client_handshake_secret_; }
  const tls::HashBlock& server_handshake_secret() const { return server_handshake_secret_; }
  const tls::HashBlock& client_traffic_secret() const { return client_traffic_secret_; }
  const tls::HashBlock& server_traffic_secret() const { return server_traffic_secret_; }
  const tls::msgs::ClientHelloPayload& client_hello() const { return hello_; }
  const tls::Tls13CipherSuite& suite() const { return *suite_; }

  // A good ServerHello: our share for the client's first (or chosen) key
  // share's group (X25519MLKEM768 too), the client's session id echoed.
  tls::msgs::ServerHelloPayload server_hello(std::size_t share = 0);
  // A HelloRetryRequest asking for `group`.
  tls::msgs::HelloRetryRequestPayload retry(std::optional<tls::NamedGroup> group);

  // A handshake message in a plain record (added to the transcript).
  void send_plain(const tls::msgs::HandshakeMessagePayload& message);
  void send_ccs();
  // Completes the key exchange for the ServerHello sent and protects what
  // follows with the server's handshake key.
  void enter_handshake_keys();
  // A handshake message under the current key (added to the transcript).
  void send_encrypted(const tls::msgs::HandshakeMessagePayload& message);
  // Bytes as one protected record of content type `type`.
  void send_encrypted_bytes(base::ByteView bytes, tls::ContentType type = tls::ContentType::Handshake);
  void send_raw(base::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Adds an encoded handshake message to the transcript.
  void add_to_transcript(base::ByteView encoded) { transcript_->update(encoded); }

  tls::msgs::HandshakeMessagePayload encrypted_extensions(tls::msgs::ServerExtensions ext = {}) const;
  tls::msgs::HandshakeMessagePayload certificate() const;
  // Signs the transcript so far.
  tls::msgs::HandshakeMessagePayload certificate_verify() const;
  // The MAC of the transcript so far.
  tls::msgs::HandshakeMessagePayload finished() const;

  // EncryptedExtensions, Certificate, CertificateVerify and Finished.
  void send_authentication();
  // After our Finished: protects what follows with the server's first
  // application key.
  void enter_traffic_keys();
  void send_application_data(base::ByteView data);
  // After a KeyUpdate we sent: the next application key.
  void enter_next_traffic_key();

  base::Bytes take_output();
  // The alert among the client's records, opened with its handshake key once
  // there is one, or its first application key once the handshake is over.
  std::optional<tls::AlertDescription> client_alert(base::ByteView client_bytes) const;
  // The handshake bytes the client sent under its handshake key, joined.
  base::Bytes client_handshake_bytes(base::ByteView client_bytes) const;

 private:
  ServerIdentity identity_;
  const tls::Tls13CipherSuite* suite_;
  tls::msgs::ClientHelloPayload hello_;
  std::unique_ptr<tls::HashContext> transcript_;
  std::optional<tls::KxSecret> secret_;
  std::optional<tls::tls13::KeySchedule> schedule_;
  tls::HashBlock client_handshake_secret_;
  tls::HashBlock server_handshake_secret_;
  tls::HashBlock server_traffic_secret_;
  tls::HashBlock client_traffic_secret_;
  tls::CommonState records_;
  base::Bytes out_;
  bool quic_ = false;
  base::Bytes psk_;
  const tls::Tls13CipherSuite* early_suite_ = nullptr;
  base::Bytes client_hello_encoded_;
};

// The ClientHello in the first record of the client's bytes, and the
// encoded message (a view into `client_bytes`).
std::optional<std::pair<tls::msgs::ClientHelloPayload, base::ByteView>> first_client_hello(base::ByteView client_bytes);
// `pending` followed by everything the record layer has queued.
base::Bytes take_queued(tls::CommonState& records, base::Bytes& pending);

// The identity every scripted server of a test binary uses (made once).
const ServerIdentity& shared_server_identity();

// The errors and messages the refusal tables are written with.
inline tls::TlsError misbehaved(tls::PeerMisbehaved why) { return tls::TlsError::peer_misbehaved(why); }
inline tls::TlsError incompatible(tls::PeerIncompatible::Kind why) { return tls::TlsError::peer_incompatible(why); }
inline tls::TlsError invalid(tls::InvalidMessageKind why) { return tls::TlsError::invalid_message(why); }
inline tls::TlsError inappropriate(std::vector<tls::HandshakeType> expected, tls::HandshakeType got) {
  return tls::TlsError::inappropriate_handshake_message(std::move(expected), got);
}
inline tls::msgs::HandshakeMessagePayload hs(tls::msgs::HandshakeBody body) {
  return tls::msgs::HandshakeMessagePayload{std::move(body)};
}

// The client's side of a sans-I/O exchange.
base::Bytes drain_output(tls::ClientConnection& conn);
// Reads the bytes into the connection and processes them; the first error.
std::optional<tls::TlsError> feed(tls::ClientConnection& conn, base::ByteView bytes);

}  // namespace zelmio::tests
