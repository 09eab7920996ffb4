#pragma once
// A test-only TLS 1.2 server made from the library's encoders, PRF, key
// block and record protection, sans I/O: it reads our ClientHello, writes
// whatever flight a test asks for (well-formed or not), reads our flight
// back to derive the keys, and then speaks protected records. It checks
// nothing of what the client sends beyond what it needs for the keys.

#include <memory>
#include <optional>

#include "tests/tls/fake_server.h"
#include "tls/crypto/crypto.h"
#include "tls/msgs/message.h"
#include "tls/record_layer/common_state.h"

namespace zelmio::tests {

class FakeTls12Server {
 public:
  explicit FakeTls12Server(ServerIdentity identity,
                           tls::CipherSuite suite = tls::CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256);

  bool read_client_hello(base::ByteView client_bytes);
  const tls::msgs::ClientHelloPayload& client_hello() const { return hello_; }

  // A good TLS 1.2 ServerHello: fresh random, an empty session id, the
  // extended master secret acknowledged; tests edit it before sending.
  tls::msgs::ServerHelloPayload server_hello() const;
  // Records what was sent (random, session id, EMS) and sends it.
  void send_server_hello(const tls::msgs::ServerHelloPayload& hello);

  // A handshake message in a plain record (added to the transcript).
  void send_plain(const tls::msgs::HandshakeMessagePayload& message);
  void send_raw(base::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void send_ccs();

  tls::msgs::HandshakeMessagePayload certificate() const;
  // The ECDHE parameters for `group` (our share, started here) and their
  // signature with `scheme`.
  tls::msgs::HandshakeMessagePayload server_key_exchange(
      tls::NamedGroup group = tls::NamedGroup::X25519,
      tls::SignatureScheme scheme = tls::SignatureScheme::ECDSA_NISTP256_SHA256);
  // A ServerKeyExchange holding exactly these body bytes.
  static tls::msgs::HandshakeMessagePayload raw_server_key_exchange(base::Bytes body);
  static tls::msgs::HandshakeMessagePayload server_hello_done();
  // Certificate, ServerKeyExchange and ServerHelloDone.
  void send_server_flight();

  // Reads our flight (up to and including the ChangeCipherSpec and the
  // protected Finished), derives the master secret and switches on the
  // server's keys. False when the flight was not whole or not as expected.
  bool read_client_flight(base::ByteView client_bytes);
  // The handshake types of the client's plain flight, in order.
  const std::vector<tls::HandshakeType>& client_flight_types() const { return flight_types_; }
  // After our CCS: handshake messages and data under the server key.
  void send_encrypted(const tls::msgs::HandshakeMessagePayload& message);
  void send_encrypted_bytes(base::ByteView bytes, tls::ContentType type);
  tls::msgs::HandshakeMessagePayload finished() const;

  // Resumption: the master secret of a session the client stored, and keys
  // from it for the randoms exchanged now.
  void resume(base::ByteView master_secret);
  // After an abbreviated handshake: reads the client's CCS and Finished.
  bool read_client_finished(base::ByteView client_bytes);

  base::Bytes take_output();
  // The first alert among the client's records (opened with the client's
  // key once there is one).
  std::optional<tls::AlertDescription> client_alert(base::ByteView client_bytes) const;
  base::ByteView master_secret() const { return master_.view(); }

 private:
  void install_keys();
  base::Bytes open_client_record(base::ByteView payload, tls::ContentType type);

  ServerIdentity identity_;
  const tls::Tls12CipherSuite* suite_;
  tls::msgs::ClientHelloPayload hello_;
  tls::msgs::Random server_random_;
  bool ems_ = false;
  std::unique_ptr<tls::HashContext> transcript_;
  std::unique_ptr<tls::ActiveKeyExchange> share_;
  tls::SecretBlock<48> master_;
  std::unique_ptr<tls::RecordDecrypter> client_opener_;
  std::uint64_t client_seq_ = 0;
  std::vector<tls::HandshakeType> flight_types_;
  tls::CommonState records_;
  base::Bytes out_;
};

}  // namespace zelmio::tests
