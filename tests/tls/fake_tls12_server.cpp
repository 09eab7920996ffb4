/*
 * Plays the server in a TLS 1.2 handshake entirely in memory: tests pass in the client's bytes and
 * collect the answer with take_output. The calls build on one another. read_client_hello starts
 * the transcript hash that later messages are added to, send_server_hello fixes the random and the
 * kind of master secret, and server_key_exchange starts the key share that read_client_flight
 * completes. Once read_client_flight or resume has installed the record keys, protected records
 * can be sent and opened.
 */
#include "tests/tls/fake_tls12_server.h"

#include <algorithm>

#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/keys/tls12_key_block.h"

namespace zelmio::tests {

namespace msgs = tls::msgs;
using tls::ContentType;
using tls::HandshakeType;
using tls::ProtocolVersion;

FakeTls12Server::FakeTls12Server(ServerIdentity identity, tls::CipherSuite suite)
    : identity_(std::move(identity)), suite_(&tls::crypto::default_tls12_suite(suite)) {
  records_.version = ProtocolVersion::Tls12;
  // A fixed random rather than a drawn one, so the default ServerHello is the same on each run.
  std::fill(server_random_.bytes.begin(), server_random_.bytes.end(), 0x6b);
}

bool FakeTls12Server::read_client_hello(base::ByteView client_bytes) {
  auto hello = first_client_hello(client_bytes);
  if (!hello) return false;
  hello_ = hello->first;
  // Each ClientHello starts a new transcript. Sending any handshake message needs it, so this call
  // must come first.
  transcript_ = std::make_unique<tls::HashContext>(suite_->hash);
  transcript_->update(hello->second);
  return true;
}

msgs::ServerHelloPayload FakeTls12Server::server_hello() const {
  msgs::ServerHelloPayload sh;
  sh.random = server_random_;
  sh.cipher_suite = suite_->suite;
  sh.extensions->extended_master_secret = true;
  // An empty value is what a server sends in an initial handshake, where there is no earlier
  // Finished to bind to.
  sh.extensions->renegotiation_info = base::Bytes{};
  return sh;
}

void FakeTls12Server::send_server_hello(const msgs::ServerHelloPayload& hello) {
  // Taken from the message as sent, since a test may have edited it: the signature and the keys
  // must rest on the values the client sees.
  server_random_ = hello.random;
  ems_ = hello.extensions->extended_master_secret;
  send_plain(msgs::HandshakeMessagePayload{hello});
}

void FakeTls12Server::send_plain(const msgs::HandshakeMessagePayload& message) {
  base::Bytes encoded;
  msgs::handshake_message_encode(message, encoded);
  transcript_->update(encoded);
  records_.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::HandshakeFlight{std::move(encoded)}}, false);
  // Puts the queued record behind the bytes already in out_, so that records and send_raw bytes
  // leave in the order of the calls.
  out_ = take_output();
}

void FakeTls12Server::send_ccs() {
  records_.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::ChangeCipherSpecPayload{}}, false);
  out_ = take_output();
}

msgs::HandshakeMessagePayload FakeTls12Server::certificate() const {
  msgs::CertChain chain{msgs::PayloadBytes(identity_.cert_der)};
  return msgs::HandshakeMessagePayload{msgs::Tls12CertificateBody{chain}};
}

msgs::HandshakeMessagePayload FakeTls12Server::server_key_exchange(tls::NamedGroup group, tls::SignatureScheme scheme) {
  auto provider = tls::crypto::backend_crypto_provider();
  for (const auto& g : provider.kx_groups) {
    if (g->name() == group) share_ = std::move(*g->start());
  }
  // The part the signature covers. For X25519 it is 36 bytes: one for the curve type, two for the
  // group, one for the length and 32 for the key.
  base::Bytes params;
  msgs::enum_encode(tls::ECCurveType::NamedCurve, params);
  msgs::enum_encode(group, params);
  // A group we lack still gets a point-shaped value, for the client to refuse.
  base::Bytes point = share_ ? base::Bytes(share_->public_key().begin(), share_->public_key().end())
                             : base::Bytes(133, 4);
  msgs::payload_u8_encode(point, params);
  // The signature covers the client random, the server random and the parameters, in that order,
  // so an edited ServerHello must be sent before this is called.
  base::Bytes signed_message(hello_.random.bytes.begin(), hello_.random.bytes.end());
  signed_message.insert(signed_message.end(), server_random_.bytes.begin(), server_random_.bytes.end());
  signed_message.insert(signed_message.end(), params.begin(), params.end());
  // The signature is made with this scheme whatever `scheme` says. The argument only changes the
  // label written in the message, which lets a test announce a scheme that doesn't match.
  const tls::SignatureScheme ours[] = {tls::SignatureScheme::ECDSA_NISTP256_SHA256};
  auto signature = *identity_.key->choose_scheme(ours)->sign(signed_message);
  base::Bytes body = params;
  msgs::digitally_signed_encode(msgs::DigitallySigned{scheme, std::move(signature)}, body);
  return raw_server_key_exchange(std::move(body));
}

msgs::HandshakeMessagePayload FakeTls12Server::raw_server_key_exchange(base::Bytes body) {
  return msgs::HandshakeMessagePayload{msgs::ServerKeyExchangeBody{std::move(body)}};
}

msgs::HandshakeMessagePayload FakeTls12Server::server_hello_done() {
  return msgs::HandshakeMessagePayload{msgs::ServerHelloDoneBody{}};
}

void FakeTls12Server::send_server_flight() {
  send_plain(certificate());
  send_plain(server_key_exchange());
  send_plain(server_hello_done());
}

// Needs master_ and both randoms to be final. The client's half of the key block opens what
// arrives, and the server's half protects what we send.
void FakeTls12Server::install_keys() {
  const tls::KeyBlockLayout layout = suite_->aead->key_block_layout();
  base::SecretBytes block = tls::tls12::tls12_key_block(*suite_, master_.view(), hello_.random.bytes,
                                                        server_random_.bytes, layout.key_block_len());
  auto parts = tls::tls12::tls12_cut_key_block(layout, base::view(block));
  client_opener_ = suite_->aead->tls12_decrypter(parts.client_key, parts.client_iv);
  // Record sequence numbers start again at zero with new keys.
  client_seq_ = 0;
  records_.records.set_encrypter(suite_->aead->tls12_encrypter(parts.server_key, parts.server_iv, parts.explicit_nonce),
                                 suite_->confidentiality_limit, tls::DirectionState::Active);
}

base::Bytes FakeTls12Server::open_client_record(base::ByteView payload, ContentType type) {
  base::Bytes copy(payload.begin(), payload.end());
  auto opened =
      client_opener_->decrypt_record(tls::InboundRecord{type, ProtocolVersion::Tls12, copy}, client_seq_);
  // A record that doesn't open gives empty bytes and leaves the sequence number alone. Callers
  // take empty as failure.
  if (!opened) return {};
  ++client_seq_;
  return base::Bytes(opened->payload.begin(), opened->payload.end());
}

// Walks the records in two phases: plain handshake messages up to the ChangeCipherSpec, which
// triggers the key derivation, then one protected record taken as the Finished. Bytes after that
// record are not looked at.
bool FakeTls12Server::read_client_flight(base::ByteView bytes) {
  flight_types_.clear();
  std::optional<tls::HashBlock> session_hash;
  base::Bytes client_public;
  bool keys = false;
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    auto type = static_cast<ContentType>(bytes[at]);
    // The length is the big-endian pair at the end of the five-byte header: 01 02 means 258 bytes.
    std::size_t len = static_cast<std::size_t>(bytes[at + 3] << 8 | bytes[at + 4]);
    if (at + 5 + len > bytes.size()) return false;
    base::ByteView payload = bytes.subspan(at + 5, len);
    at += 5 + len;
    if (type == ContentType::ChangeCipherSpec) {
      // Without our share from server_key_exchange and the client's public key there is nothing to
      // derive from.
      if (!share_ || client_public.empty()) return false;
      auto secret = share_->complete(client_public);
      if (!secret) return false;
      base::Bytes seed(hello_.random.bytes.begin(), hello_.random.bytes.end());
      seed.insert(seed.end(), server_random_.bytes.begin(), server_random_.bytes.end());
      std::string_view label = ems_ ? "extended master secret" : "master secret";
      // The extended master secret is bound to the handshake hash, the ordinary one only to the
      // two randoms. session_hash is set here, because a non-empty client_public means the
      // ClientKeyExchange was read.
      base::ByteView seed_view = ems_ ? session_hash->view() : base::ByteView(seed);
      master_ = tls::SecretBlock<48>(std::size_t{48});
      suite_->prf->prf_for_secret(master_.span(), secret->secret_bytes(), base::as_bytes(label), seed_view);
      install_keys();
      keys = true;
      continue;
    }
    if (type != ContentType::Handshake) return false;
    if (keys) {
      base::Bytes finished = open_client_record(payload, type);
      if (finished.empty()) return false;
      // The client's Finished joins the transcript as plaintext, since our own Finished must cover
      // it in a full handshake.
      transcript_->update(finished);
      return true;
    }
    // Each of our client's handshake messages comes in its own record.
    flight_types_.push_back(static_cast<HandshakeType>(payload[0]));
    transcript_->update(payload);
    if (flight_types_.back() == HandshakeType::ClientKeyExchange) {
      // Skips the four-byte handshake header and the one-byte key length: a 37-byte X25519 message
      // leaves the 32-byte key.
      client_public.assign(payload.begin() + 5, payload.end());
      // Taken right here because the session hash ends with ClientKeyExchange. A later message,
      // such as CertificateVerify, must not be in it.
      if (ems_) session_hash = transcript_->current();
    }
  }
  return false;
}

// Call after the hellos: the stored secret replaces the key exchange, but the keys still depend on
// the new randoms.
void FakeTls12Server::resume(base::ByteView master_secret) {
  master_ = tls::SecretBlock<48>(master_secret);
  install_keys();
}

bool FakeTls12Server::read_client_finished(base::ByteView bytes) {
  // Content type 20 is ChangeCipherSpec, whose record takes six bytes: the header and a one-byte
  // body. The protected Finished, type 22, must follow.
  if (bytes.size() < 6 || bytes[0] != 20) return false;
  base::ByteView rest = bytes.subspan(6);
  if (rest.size() < 5 || rest[0] != 22) return false;
  std::size_t len = static_cast<std::size_t>(rest[3] << 8 | rest[4]);
  base::Bytes finished = open_client_record(rest.subspan(5, len), ContentType::Handshake);
  if (finished.empty()) return false;
  transcript_->update(finished);
  return true;
}

void FakeTls12Server::send_encrypted(const msgs::HandshakeMessagePayload& message) {
  base::Bytes encoded;
  msgs::handshake_message_encode(message, encoded);
  transcript_->update(encoded);
  send_encrypted_bytes(encoded, ContentType::Handshake);
}

// Leaves the transcript alone, so it also suits application data, alerts and malformed handshake
// bytes.
void FakeTls12Server::send_encrypted_bytes(base::ByteView bytes, ContentType type) {
  records_.encrypt_and_queue_fragment(tls::PlainFragment{type, ProtocolVersion::Tls12, bytes});
  out_ = take_output();
}

msgs::HandshakeMessagePayload FakeTls12Server::finished() const {
  base::Bytes verify_data(12);
  // The hash stops before this message itself, so build the Finished only after all earlier
  // messages are in the transcript, and before sending it.
  tls::HashBlock hash = transcript_->current();
  suite_->prf->prf_for_secret(verify_data, master_.view(), base::as_bytes("server finished"), hash.view());
  return msgs::HandshakeMessagePayload{msgs::FinishedBody{msgs::PayloadBytes(std::move(verify_data))}};
}

base::Bytes FakeTls12Server::take_output() { return take_queued(records_, out_); }

std::optional<tls::AlertDescription> FakeTls12Server::client_alert(base::ByteView bytes) const {
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    auto type = static_cast<ContentType>(bytes[at]);
    std::size_t len = static_cast<std::size_t>(bytes[at + 3] << 8 | bytes[at + 4]);
    if (at + 5 + len > bytes.size()) break;
    base::ByteView payload = bytes.subspan(at + 5, len);
    at += 5 + len;
    if (type != ContentType::Alert) continue;
    // A plain alert is exactly two bytes, level and description. A protected one is longer because
    // of its authentication tag.
    if (len == 2) return static_cast<tls::AlertDescription>(payload[1]);
    if (!client_opener_) continue;
    // The client's protected records before the alert are few: try the next
    // sequence numbers.
    for (std::uint64_t seq = client_seq_; seq < client_seq_ + 4; ++seq) {
      base::Bytes copy(payload.begin(), payload.end());
      auto opened = client_opener_->decrypt_record(tls::InboundRecord{type, ProtocolVersion::Tls12, copy}, seq);
      if (opened && opened->payload.size() == 2) return static_cast<tls::AlertDescription>(opened->payload[1]);
    }
  }
  return std::nullopt;
}

}  // namespace zelmio::tests
