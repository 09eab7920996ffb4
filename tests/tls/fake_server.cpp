/*
 * Acts as a TLS 1.3 server that the caller drives one step at a time, and reads back what the
 * client sent. Reading a ClientHello starts a running transcript hash, and each handshake message
 * sent afterwards is added to it. Secrets, the signature and the Finished MAC are all taken from
 * the transcript as it stands at the call, so the order of calls decides whether a client will
 * accept them. Output gathers in one buffer until it is taken. The methods that read client bytes
 * change no state and decrypt with whichever secrets have been derived so far.
 */
#include "tests/tls/fake_server.h"

#include <algorithm>

#include "fuzz/tls_slice_reader.h"
#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/signing.h"
#include "tls/crypto/test_support.h"

namespace zelmio::tests {

namespace msgs = tls::msgs;
using tls::ContentType;
using tls::HashBlock;
using tls::ProtocolVersion;

// Needs an `openssl` command on the path. The result is empty when the command fails or the key
// does not load. The key is converted to PKCS#8 DER because that is the format the document handed
// to the loader declares.
std::optional<ServerIdentity> make_server_identity() {
  tls::testing::ScratchDir dir("zelmio-fake-server");
  bool made = dir.run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout key.pem -out cert.pem 2>/dev/null && "
      "openssl x509 -in cert.pem -outform DER -out cert.der && "
      "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der");
  if (!made) return std::nullopt;
  tls::PrivateKeyDocument doc{tls::PrivateKeyFormat::Pkcs8, base::SecretBytes(dir.file("key.der"))};
  tls::crypto::KeyLoadRules rules{{tls::SignatureScheme::ECDSA_NISTP256_SHA256}, false};
  auto key = tls::crypto::load_signing_key(doc, rules);
  if (!key) return std::nullopt;
  return ServerIdentity{dir.file("cert.der"), std::move(*key)};
}

// The identity is made on first use and shared for the life of the process, so the external
// command runs once. Failure aborts, so callers need no check.
const ServerIdentity& shared_server_identity() {
  static const std::optional<ServerIdentity> id = make_server_identity();
  if (!id) std::abort();
  return *id;
}

FakeTls13Server::FakeTls13Server(ServerIdentity identity, tls::CipherSuite suite)
    : identity_(std::move(identity)), suite_(&tls::crypto::default_tls13_suite(suite)) {
  records_.version = ProtocolVersion::Tls13;
}

// The returned view points into `client_bytes` and is valid only as long as they are. The
// ClientHello must lie whole in the first record; one split over several records gives nothing.
// The minimum of 9 is the 5-byte record header plus the 4-byte handshake header.
std::optional<std::pair<msgs::ClientHelloPayload, base::ByteView>> first_client_hello(base::ByteView client_bytes) {
  if (client_bytes.size() < 9 || client_bytes[0] != 22) return std::nullopt;
  // The record length is big-endian: bytes 0x02 0x00 give 512, so at least 517 bytes must be
  // present.
  std::size_t len = static_cast<std::size_t>(client_bytes[3] << 8 | client_bytes[4]);
  if (client_bytes.size() < 5 + len) return std::nullopt;
  auto message = client_bytes.subspan(5, len);
  auto decoded = msgs::handshake_message_decode(message, ProtocolVersion::Tls12);
  if (!decoded) return std::nullopt;
  auto* hello = std::get_if<msgs::ClientHelloPayload>(&decoded->body);
  if (!hello) return std::nullopt;
  return std::pair{*hello, message};
}

// Bytes already pending come first, then the queue, which keeps the sending order. Both are empty
// afterwards.
base::Bytes take_queued(tls::CommonState& records, base::Bytes& pending) {
  base::Bytes out = std::move(pending);
  pending.clear();
  auto& queue = records.tls_out;
  while (!queue.is_empty()) {
    auto chunk = queue.front_chunk();
    out.insert(out.end(), chunk.begin(), chunk.end());
    queue.consume(chunk.size());
  }
  return out;
}

// Takes a bare handshake message with no record header. The transcript starts afresh, so `before`
// must hold everything to be hashed ahead of this hello; after a retry, TLS 1.3 wants the first
// hello there in its message_hash form, followed by the retry request. A failed decode leaves the
// state as it was.
bool FakeTls13Server::read_client_hello_message(base::ByteView message, base::ByteView before) {
  auto decoded = msgs::handshake_message_decode(message, ProtocolVersion::Tls12);
  if (!decoded) return false;
  auto* hello = std::get_if<msgs::ClientHelloPayload>(&decoded->body);
  if (!hello) return false;
  hello_ = *hello;
  client_hello_encoded_.assign(message.begin(), message.end());
  transcript_ = std::make_unique<tls::HashContext>(suite_->hash);
  transcript_->update(before);
  transcript_->update(message);
  return true;
}

// Works on a copy, so the running transcript does not advance.
tls::HashBlock FakeTls13Server::transcript_hash_with(base::ByteView encoded) const {
  tls::HashContext copy(*transcript_);
  copy.update(encoded);
  return copy.current();
}

bool FakeTls13Server::read_client_hello(base::ByteView client_bytes) {
  auto hello = first_client_hello(client_bytes);
  if (!hello) return false;
  hello_ = hello->first;
  client_hello_encoded_.assign(hello->second.begin(), hello->second.end());
  transcript_ = std::make_unique<tls::HashContext>(suite_->hash);
  transcript_->update(hello->second);
  return true;
}

// The early traffic secret covers the ClientHello alone, so it hashes the stored encoding and not
// the transcript, which may already hold later messages. `psk_` must be the key the client used.
HashBlock FakeTls13Server::client_early_secret() const {
  const tls::Tls13CipherSuite& suite = early_suite_ ? *early_suite_ : *suite_;
  auto early = tls::tls13::KeySchedule::from_psk(suite, psk_);
  HashBlock h = tls::hash_once(suite.hash, client_hello_encoded_);
  return early.derive(tls::tls13::SecretKind::ClientEarlyTrafficSecret, h.view());
}

// Sequence numbers start at 0 on each call, so `bytes` must begin no later than the first early
// data record. Records with another outer type are skipped without being counted, and the first
// protected record that does not open ends the walk, as the client has then moved to another key.
base::Bytes FakeTls13Server::client_early_data(base::ByteView bytes, ContentType want) const {
  base::Bytes out;
  auto decrypter = tls::tls13::derive_traffic_secret(early_suite_ ? *early_suite_ : *suite_, client_early_secret());
  std::uint64_t seq = 0;
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    auto type = static_cast<ContentType>(bytes[at]);
    std::size_t len = static_cast<std::size_t>(bytes[at + 3] << 8 | bytes[at + 4]);
    // A record cut off at the end of the input is left out.
    if (at + 5 + len > bytes.size()) break;
    base::Bytes copy(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
    if (type != ContentType::ApplicationData) continue;
    auto opened = decrypter->decrypt_record(tls::InboundRecord{type, ProtocolVersion::Tls12, copy}, seq);
    if (!opened) break;
    ++seq;
    if (opened->type == want) out.insert(out.end(), opened->payload.begin(), opened->payload.end());
  }
  return out;
}

// Also completes the key exchange and stores the shared secret, so it must run before
// enter_handshake_keys. `share` indexes the client's key shares, and `at` throws when it is out of
// range. The session id is echoed because a TLS 1.3 client checks it.
msgs::ServerHelloPayload FakeTls13Server::server_hello(std::size_t share) {
  msgs::ServerHelloPayload sh;
  std::fill(sh.random.bytes.begin(), sh.random.bytes.end(), 0x5a);
  sh.session_id = hello_.session_id;
  sh.cipher_suite = suite_->suite;
  sh.extensions->supported_versions = ProtocolVersion::Tls13;
  const auto& offered = hello_.extensions->key_share->at(share);
  // The backend provider's groups include the hybrid, whose server side
  // encapsulates to the client's key.
  auto provider = tls::crypto::backend_crypto_provider();
  base::Bytes pk;
  for (const auto& g : provider.kx_groups) {
    if (g->name() != offered.group) continue;
    auto done = g->start_and_complete(offered.payload);
    if (!done) continue;
    pk = std::move(done->public_key);
    secret_ = std::move(done->secret);
  }
  sh.extensions->key_share = msgs::KeyShareEntry{offered.group, std::move(pk)};
  // The value is the index of the chosen identity: the client's first PSK.
  if (!psk_.empty()) sh.extensions->pre_shared_key = 0;
  return sh;
}

// Without a group the request carries no key share. This only builds the message; the transcript
// is untouched until it is sent.
msgs::HelloRetryRequestPayload FakeTls13Server::retry(std::optional<tls::NamedGroup> group) {
  msgs::HelloRetryRequestPayload hrr;
  hrr.session_id = hello_.session_id;
  hrr.cipher_suite = suite_->suite;
  hrr.extensions.key_share = group;
  hrr.extensions.supported_versions = ProtocolVersion::Tls13;
  return hrr;
}

// QUIC carries handshake messages without TLS records, so in that mode the encoded bytes go
// straight to the output.
void FakeTls13Server::send_plain(const msgs::HandshakeMessagePayload& message) {
  base::Bytes encoded;
  msgs::handshake_message_encode(message, encoded);
  transcript_->update(encoded);
  if (quic_) {
    out_.insert(out_.end(), encoded.begin(), encoded.end());
    return;
  }
  records_.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::HandshakeFlight{std::move(encoded)}}, false);
  // take_output hands back the older pending bytes followed by the new record, so storing the
  // result appends and loses nothing.
  auto more = take_output();
  out_ = std::move(more);
}

// ChangeCipherSpec is not a handshake message, so it stays out of the transcript.
void FakeTls13Server::send_ccs() {
  records_.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::ChangeCipherSpecPayload{}}, false);
  out_ = take_output();
}

// Call once the ServerHello has been sent and before anything else is hashed: both handshake
// secrets cover exactly ClientHello to ServerHello. From here on, records leave encrypted.
void FakeTls13Server::enter_handshake_keys() {
  schedule_ = psk_.empty() ? tls::tls13::KeySchedule::without_psk(*suite_)
                          : tls::tls13::KeySchedule::from_psk(*suite_, psk_);
  schedule_->input_secret(secret_->secret_bytes());
  HashBlock h = transcript_->current();
  client_handshake_secret_ = schedule_->derive(tls::tls13::SecretKind::ClientHandshakeTrafficSecret, h.view());
  server_handshake_secret_ = schedule_->derive(tls::tls13::SecretKind::ServerHandshakeTrafficSecret, h.view());
  tls::tls13::tls13_install_encrypter(*suite_, server_handshake_secret_, records_.records);
}

void FakeTls13Server::send_encrypted(const msgs::HandshakeMessagePayload& message) {
  base::Bytes encoded;
  msgs::handshake_message_encode(message, encoded);
  // The transcript takes the plaintext message, not the record that protects it.
  transcript_->update(encoded);
  if (quic_) {
    out_.insert(out_.end(), encoded.begin(), encoded.end());
    return;
  }
  send_encrypted_bytes(encoded);
}

// Bypasses the transcript, so handshake bytes sent this way are missing from every later hash,
// signature and MAC.
void FakeTls13Server::send_encrypted_bytes(base::ByteView bytes, ContentType type) {
  records_.encrypt_and_queue_fragment(tls::PlainFragment{type, ProtocolVersion::Tls12, bytes});
  out_ = take_output();
}

msgs::HandshakeMessagePayload FakeTls13Server::encrypted_extensions(msgs::ServerExtensions ext) const {
  msgs::EncryptedExtensionsBody body;
  *body.extensions = std::move(ext);
  return msgs::HandshakeMessagePayload{std::move(body)};
}

msgs::HandshakeMessagePayload FakeTls13Server::certificate() const {
  msgs::Tls13CertificatePayload body;
  body.entries.push_back(msgs::CertEntry{msgs::PayloadBytes(identity_.cert_der), std::nullopt});
  return msgs::HandshakeMessagePayload{std::move(body)};
}

// Build it only after the Certificate has been sent, since the signature covers the transcript up
// to there. The signed content is 64 spaces, the 33-byte context string, a zero byte and the hash:
// 130 bytes with SHA-256.
msgs::HandshakeMessagePayload FakeTls13Server::certificate_verify() const {
  HashBlock h = transcript_->current();
  base::Bytes content(64, 0x20);
  auto text = base::as_bytes("TLS 1.3, server CertificateVerify");
  content.insert(content.end(), text.begin(), text.end());
  content.push_back(0);
  content.insert(content.end(), h.view().begin(), h.view().end());
  // The scheme is fixed, so `identity_` needs a P-256 key, as make_server_identity produces.
  const tls::SignatureScheme scheme[] = {tls::SignatureScheme::ECDSA_NISTP256_SHA256};
  auto signer = identity_.key->choose_scheme(scheme);
  auto signature = signer->sign(content);
  return msgs::HandshakeMessagePayload{msgs::CertificateVerifyBody{msgs::DigitallySigned{scheme[0], *signature}}};
}

// The MAC is keyed from the server handshake secret and covers all messages sent before it, so it
// must be built last.
msgs::HandshakeMessagePayload FakeTls13Server::finished() const {
  HashBlock mac = tls::tls13::tls13_sign_finished(*suite_, server_handshake_secret_, transcript_->current().view());
  return msgs::HandshakeMessagePayload{
      msgs::FinishedBody{msgs::PayloadBytes(base::Bytes(mac.view().begin(), mac.view().end()))}};
}

// Each message is built only after the previous one has entered the transcript; building them all
// up front would give a wrong signature and MAC.
void FakeTls13Server::send_authentication() {
  send_encrypted(encrypted_extensions());
  send_encrypted(certificate());
  send_encrypted(certificate_verify());
  send_encrypted(finished());
}

// Call right after the server's Finished: the application secrets cover the transcript up to that
// message and no client reply.
void FakeTls13Server::enter_traffic_keys() {
  HashBlock h2 = transcript_->current();
  // Moves the schedule on to its master secret stage, which must happen before the application
  // secrets are derived.
  schedule_->input_empty();
  server_traffic_secret_ = schedule_->derive(tls::tls13::SecretKind::ServerApplicationTrafficSecret, h2.view());
  client_traffic_secret_ = schedule_->derive(tls::tls13::SecretKind::ClientApplicationTrafficSecret, h2.view());
  tls::tls13::tls13_install_encrypter(*suite_, server_traffic_secret_, records_.records);
}

// Replaces the server's secret with its successor, so the old one is gone. The KeyUpdate message
// has to be sent before this, under the old key. The client's secret stays unchanged.
void FakeTls13Server::enter_next_traffic_key() {
  auto expander = suite_->hkdf->hkdf_from_okm(server_traffic_secret_);
  server_traffic_secret_ = tls::tls13::hkdf_expand_label_block(*expander, "traffic upd", {});
  tls::tls13::tls13_install_encrypter(*suite_, server_traffic_secret_, records_.records);
}

void FakeTls13Server::send_application_data(base::ByteView data) {
  send_encrypted_bytes(data, ContentType::ApplicationData);
}

base::Bytes FakeTls13Server::take_output() { return take_queued(records_, out_); }

// Returns the first alert found, plaintext or encrypted. Counting starts at 0 for both keys, so
// pass the client's output from its beginning, not a later slice.
std::optional<tls::AlertDescription> FakeTls13Server::client_alert(base::ByteView bytes) const {
  // The client's protected records: first under its handshake key, then
  // under its application key; each key counts its own records.
  struct Opener {
    std::unique_ptr<tls::RecordDecrypter> decrypter;
    std::uint64_t seq = 0;
  };
  std::vector<Opener> openers;
  for (const HashBlock* secret : {&client_handshake_secret_, &client_traffic_secret_}) {
    // A secret not yet derived has size 0 and gets no opener.
    if (secret->size() > 0) openers.push_back({tls::tls13::derive_traffic_secret(*suite_, *secret), 0});
  }
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    auto type = static_cast<ContentType>(bytes[at]);
    std::size_t len = static_cast<std::size_t>(bytes[at + 3] << 8 | bytes[at + 4]);
    if (at + 5 + len > bytes.size()) break;
    base::ByteView payload = bytes.subspan(at + 5, len);
    at += 5 + len;
    // An alert's two bytes are level and description. Encrypted alerts carry the outer type
    // ApplicationData and are handled below.
    if (type == ContentType::Alert && len == 2) return static_cast<tls::AlertDescription>(payload[1]);
    if (type != ContentType::ApplicationData) continue;
    for (auto& opener : openers) {
      // A failed open wipes the payload: each try gets its own copy.
      base::Bytes copy(payload.begin(), payload.end());
      auto opened = opener.decrypter->decrypt_record(tls::InboundRecord{type, ProtocolVersion::Tls12, copy}, opener.seq);
      // The counter stays put on failure. After two handshake records, the first application
      // record fails at handshake sequence 2, then opens at application sequence 0.
      if (!opened) continue;
      ++opener.seq;
      if (opened->type == ContentType::Alert && opened->payload.size() == 2) {
        return static_cast<tls::AlertDescription>(opened->payload[1]);
      }
      break;
    }
  }
  return std::nullopt;
}

// Joins the payloads of the client's handshake records, so a message split over several comes out
// whole. The result is empty before enter_handshake_keys has run.
base::Bytes FakeTls13Server::client_handshake_bytes(base::ByteView bytes) const {
  base::Bytes out;
  if (client_handshake_secret_.size() == 0) return out;
  auto decrypter = tls::tls13::derive_traffic_secret(*suite_, client_handshake_secret_);
  std::uint64_t seq = 0;
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    auto type = static_cast<ContentType>(bytes[at]);
    std::size_t len = static_cast<std::size_t>(bytes[at + 3] << 8 | bytes[at + 4]);
    if (at + 5 + len > bytes.size()) break;
    base::Bytes copy(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
    if (type != ContentType::ApplicationData) continue;
    auto opened = decrypter->decrypt_record(tls::InboundRecord{type, ProtocolVersion::Tls12, copy}, seq);
    // Records under another key (0-RTT data, EndOfEarlyData) are passed over.
    if (!opened) continue;
    ++seq;
    if (opened->type == ContentType::Handshake) out.insert(out.end(), opened->payload.begin(), opened->payload.end());
  }
  return out;
}

base::Bytes drain_output(tls::ClientConnection& conn) {
  base::Bytes none;
  return take_queued(conn.common(), none);
}

// Returns the first processing error and leaves the remaining bytes unread. An empty result means
// no such error arose, not that all bytes were taken, because a failed or zero-length read also
// ends the loop.
std::optional<tls::TlsError> feed(tls::ClientConnection& conn, base::ByteView bytes) {
  fuzz::SliceReader reader(bytes, bytes.size());
  while (!reader.done()) {
    auto n = conn.read_tls(reader);
    if (!n || *n == 0) break;
    auto processed = conn.process_new_packets();
    if (!processed) return processed.error();
  }
  return std::nullopt;
}

}  // namespace zelmio::tests
