/*
 * Controls what a client sends before the handshake is complete, through the state and allowance
 * in ClientConnectionData and the sending flag and keys in CommonState. `offer` makes the state
 * Ready, and `start` then installs the early keys and opens sending. The server's answer goes to
 * `on_encrypted_extensions`; if it accepted, `finish` later closes the phase and moves to the
 * handshake keys, while `reject` ends it without installing keys. Writes are possible only between
 * `start` and one of these endings.
 */
#include "tls/client/early_data.h"

#include <algorithm>

namespace zelmio::tls {

namespace {

std::size_t total_length(std::span<const base::ByteView> chunks) {
  std::size_t n = 0;
  for (auto c : chunks) n += c.size();
  return n;
}

}  // namespace

// The state alone is not enough: it is Ready from `offer` on, but the early keys exist only once
// `start` has set the sending flag. With QUIC the record layer here carries no early data.
bool early_data_writable(const ClientConnection& conn) {
  const auto& data = conn.data();
  return early_data::enabled(data) && conn.common().early_data_sending && !conn.common().quic_mode &&
         conn.error() == nullptr;
}

TlsResult<std::size_t> write_early_data(ClientConnection& conn, std::span<const base::ByteView> chunks) {
  if (!early_data_writable(conn)) return std::size_t{0};
  ClientConnectionData& data = conn.data();
  std::size_t total = total_length(chunks);
  if (total == 0) return std::size_t{0};
  std::uint64_t allowance = data.early_data_left;
  // Lowered by the full request and stopped at 0, since the subtraction would wrap: with 100 left
  // and 150 offered, 0 remains and 100 bytes are sent.
  data.early_data_left = allowance > total ? allowance - total : 0;
  if (allowance == 0) return std::size_t{0};
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(allowance, total));
  // Only the first `want` bytes, as slices.
  std::vector<base::ByteView> cut;
  std::size_t left = want;
  for (auto c : chunks) {
    if (left == 0) break;
    // With 100 bytes wanted from chunks of 60 and 60, the slices are 60 and 40. They are views of
    // the caller's memory, not copies.
    std::size_t k = std::min(left, c.size());
    cut.push_back(c.first(k));
    left -= k;
  }
  return conn.common().write_early_data(cut);
}

namespace early_data {

// Ready means offered and not yet answered. Disabled, Rejected and AcceptedFinished all block
// further writes.
bool enabled(const ClientConnectionData& data) {
  return data.early_data_state == EarlyDataState::Ready || data.early_data_state == EarlyDataState::Accepted;
}

void offer(HandshakeContext& cx, const ClientConfig& config, const StoredTls13Ticket& ticket,
           msgs::ClientExtensions& ext) {
  if (ticket.max_early_data_size == 0 || !config.allow_early_data) return;
  // A new connection starts Disabled; anything else is a fault in the caller.
  if (cx.data.early_data_state != EarlyDataState::Disabled) std::abort();
  cx.data.early_data_state = EarlyDataState::Ready;
  cx.data.early_data_left = ticket.max_early_data_size;
  ext.early_data = true;
}

void start(HandshakeContext& cx, HelloInput& input, const tls13::KeySchedule& early, base::ByteView transcript) {
  CommonState& common = cx.common;
  const ClientConfig& config = *input.config;
  // Sent unprotected, and therefore before the early encrypter is installed below. The flag in
  // `input` keeps it from being sent twice.
  if (!common.quic_mode && !input.compat_ccs_sent) {
    input.compat_ccs_sent = true;
    common.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::ChangeCipherSpecPayload{}}, false);
  }
  const Tls13CipherSuite& suite = early.suite();
  HashBlock h = hash_once(suite.hash, transcript);
  HashBlock secret = early.derive(tls13::SecretKind::ClientEarlyTrafficSecret, h.view());
  auto label = tls13::key_log_label(tls13::SecretKind::ClientEarlyTrafficSecret);
  if (label && config.key_log->wants_label(*label)) {
    config.key_log->log(*label, input.client_random.bytes, secret.view());
  }
  // QUIC protects its own packets, so the secret is handed over instead of being installed in the
  // record layer.
  if (common.quic_mode) {
    common.quic_early_secret = std::move(secret);
  } else {
    tls13::tls13_install_encrypter(suite, secret, common.records);
  }
  common.early_data_sending = true;
}

void on_encrypted_extensions(HandshakeContext& cx, bool server_took_it, const Tls13CipherSuite& suite,
                             const HashBlock& client_handshake_secret) {
  CommonState& common = cx.common;
  if (!common.early_data_sending) return;
  // On acceptance the early keys stay in use, because more early data may follow until `finish`.
  if (server_took_it) {
    cx.data.early_data_state = EarlyDataState::Accepted;
    return;
  }
  // After a refusal the client's next records must be under handshake keys, so the encrypter is
  // replaced at once.
  cx.data.early_data_state = EarlyDataState::Rejected;
  common.early_data_sending = false;
  common.quic_early_secret.reset();
  if (!common.quic_mode) tls13::tls13_install_encrypter(suite, client_handshake_secret, common.records);
}

void finish(HandshakeContext& cx, TranscriptSink& transcript, const Tls13CipherSuite& suite,
            const HashBlock& client_handshake_secret) {
  CommonState& common = cx.common;
  if (!common.early_data_sending) return;
  // EndOfEarlyData must go out while the early keys are still installed, and it enters the
  // transcript. QUIC does not use this message.
  if (!common.quic_mode) {
    base::Bytes flight;
    handshake_flight_add(flight, transcript, msgs::HandshakeMessagePayload{msgs::EndOfEarlyDataBody{}});
    common.send_msg(msgs::TlsMessage{ProtocolVersion::Tls13, msgs::HandshakeFlight{std::move(flight)}}, true);
  }
  common.early_data_sending = false;
  common.quic_early_secret.reset();
  // Only ever set together with Accepted.
  if (cx.data.early_data_state != EarlyDataState::Accepted) std::abort();
  cx.data.early_data_state = EarlyDataState::AcceptedFinished;
  if (!common.quic_mode) tls13::tls13_install_encrypter(suite, client_handshake_secret, common.records);
}

void reject(HandshakeContext& cx) {
  if (enabled(cx.data)) cx.data.early_data_state = EarlyDataState::Rejected;
  cx.common.early_data_sending = false;
  cx.common.quic_early_secret.reset();
}

}  // namespace early_data

}  // namespace zelmio::tls
