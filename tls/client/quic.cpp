/*
 * Runs a TLS 1.3 client handshake for a QUIC transport. It opens the connection in QUIC mode,
 * wraps the peer's raw handshake bytes in record headers so that the ordinary receive path can
 * parse them, and hands queued messages back with their encryption level. Secrets reach the
 * connection's slots through set_secrets and become packet and header keys on request, by one
 * shared label expansion. The getters that read a slot return nothing until it is filled, so a
 * caller asks again after feeding more bytes. The 1-RTT slot also changes later: a key update
 * overwrites both of its secrets in place.
 */
#include "tls/client/quic.h"

#include <algorithm>

#include "tls/client/client_conn.h"
#include "tls/client/tls13_traffic.h"

namespace zelmio::tls {

namespace {

struct Labels {
  std::string_view key, iv, hp, ku;
};

// The version changes only the labels, so the same secret still gives different keys under V1 and
// V2.
Labels labels_of(QuicVersion version) {
  if (version == QuicVersion::V2) return {"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};
  return {"quic key", "quic iv", "quic hp", "quic ku"};
}

// RFC 9001 section 5.2 and RFC 9369 section 3.3.1.
constexpr std::uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                           0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t kInitialSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                           0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// The secret is used directly as the HKDF expansion key, with no extract step, and key and IV
// differ only by label. The header key is left to direction_keys, so that quic_next_1rtt_keys can
// call this and renew packet keys alone.
std::unique_ptr<QuicPacketKey> packet_key(const Tls13CipherSuite& suite, const HashBlock& secret, QuicVersion v) {
  auto expander = suite.hkdf->hkdf_from_okm(secret);
  Labels labels = labels_of(v);
  AeadKey key(suite.quic->aead_key_length());
  Iv iv;
  // Lengths are the suite's own: the expander cannot refuse them.
  if (!tls13::hkdf_expand_label_into(*expander, labels.key, {}, key.span())) std::abort();
  if (!tls13::hkdf_expand_label_into(*expander, labels.iv, {}, iv.bytes)) std::abort();
  return suite.quic->make_packet_key(key, iv);
}

// The header key has the length of the AEAD key, so one suite value sizes both.
QuicDirectionKeys direction_keys(const Tls13CipherSuite& suite, const HashBlock& secret, QuicVersion v) {
  auto expander = suite.hkdf->hkdf_from_okm(secret);
  AeadKey hp(suite.quic->aead_key_length());
  if (!tls13::hkdf_expand_label_into(*expander, labels_of(v).hp, {}, hp.span())) std::abort();
  return QuicDirectionKeys{packet_key(suite, secret, v), suite.quic->make_header_key(hp)};
}

// One step of the update chain: the new secret depends on the current one alone, so generations
// can only be reached in order.
HashBlock next_secret(const Tls13CipherSuite& suite, const HashBlock& secret, QuicVersion v) {
  auto expander = suite.hkdf->hkdf_from_okm(secret);
  return tls13::hkdf_expand_label_block(*expander, labels_of(v).ku, {});
}

}  // namespace

TlsResult<std::unique_ptr<ClientConnection>> quic_client_connection_new(std::shared_ptr<const ClientConfig> config,
                                                                        ServerName server_name,
                                                                        QuicClientOptions options) {
  // Checked before config is moved away; a configuration without TLS 1.3 fails here and no
  // connection is created.
  if (!config->supports_version(ProtocolVersion::Tls13)) {
    return tls_fail(TlsError::peer_incompatible(PeerIncompatible::Kind::Tls13RequiredForQuic));
  }
  // Only alpn and transport_params are moved out of options, so draft_code and version can still
  // be read below.
  msgs::ClientExtensionInput input = msgs::alpn_extension_input(std::move(options.alpn));
  input.quic_transport_parameters = std::move(options.transport_params);
  input.quic_draft = options.draft_code;
  return client_connection_new_in_mode(std::move(config), std::move(server_name), std::move(input), std::nullopt,
                                       ConnectionMode{true, options.version});
}

// A connection that has already failed repeats its stored error and consumes nothing. Empty input
// runs neither loop and reports the current I/O state.
TlsResult<IoStatus> quic_read_handshake(ClientConnection& conn, base::ByteView bytes) {
  if (const TlsError* e = conn.error()) return tls_fail(*e);
  // The bytes go through the record path as plaintext handshake records: the
  // connection installs no record keys in QUIC mode, so the deframer joins
  // and splits messages exactly as it does for TCP. They are marked TLS 1.3,
  // the only version QUIC speaks, which picks the bodies' TLS 1.3 forms.
  base::Bytes framed;
  // Splits the input into records of at most kMaxFragmentLen bytes, since the header has two
  // length bytes. If that limit is 16384, 20000 bytes become records of 16384 and 3616 bytes, with
  // length bytes 0x40 0x00 and 0x0e 0x20.
  for (std::size_t at = 0; at < bytes.size(); at += kMaxFragmentLen) {
    std::size_t n = std::min(kMaxFragmentLen, bytes.size() - at);
    framed.insert(framed.end(), {code_of(ContentType::Handshake), 0x03, 0x04, static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n & 0xff)});
    framed.insert(framed.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  IoStatus status = conn.common().current_io_state();
  std::size_t at = 0;
  // The window may be smaller than what is left, so each turn copies what fits and processes it
  // before asking for a new window.
  while (at < framed.size()) {
    auto window = conn.receive_window();
    if (!window) return tls_fail(TlsError::general(window.error().display()));
    // Without this check an empty window would make n zero and the loop would never advance.
    if (window->empty()) return tls_fail(TlsError::general("handshake bytes after the connection closed"));
    std::size_t n = std::min(window->size(), framed.size() - at);
    std::copy_n(framed.begin() + static_cast<std::ptrdiff_t>(at), n, window->begin());
    conn.receive_commit(n);
    at += n;
    auto processed = conn.process_new_packets();
    if (!processed) return tls_fail(processed.error());
    status = *processed;
  }
  return status;
}

// Moves the queue out, so a second call with nothing new queued returns an empty vector. Order is
// kept within and across levels.
std::vector<QuicOutgoing> quic_take_handshake(ClientConnection& conn) {
  std::vector<QuicOutgoing> out;
  for (auto& item : conn.common().quic_handshake_queue) {
    // The client writes the ClientHello in the clear (Initial) and its last
    // flight under the handshake secret.
    out.push_back(QuicOutgoing{item.must_encrypt ? QuicLevel::Handshake : QuicLevel::Initial, std::move(item.bytes)});
  }
  // The items' bytes were moved out above; left in place, they would be reported again by the next
  // call.
  conn.common().quic_handshake_queue.clear();
  return out;
}

// Both ends can compute both secrets from the same connection id, so is_client does not affect the
// derivation, only which pair is returned as local.
TlsResult<QuicKeys> quic_initial_keys(const CryptoProvider& provider, base::ByteView client_dcid, QuicVersion version,
                                      bool is_client) {
  const Tls13CipherSuite* suite = nullptr;
  for (const auto& s : provider.cipher_suites) {
    // A suite counts only if it also carries QUIC keys. The loop does not stop at a match, so the
    // last one wins.
    if (s.suite() == CipherSuite::TLS13_AES_128_GCM_SHA256 && s.tls13() && s.tls13()->quic) suite = s.tls13();
  }
  if (!suite) return tls_fail(TlsError::general("no AES-128-GCM-SHA256 suite for QUIC Initial keys"));
  base::ByteView salt = version == QuicVersion::V2 ? base::ByteView(kInitialSaltV2) : base::ByteView(kInitialSaltV1);
  // The fixed salt of the version is the HKDF salt and the connection id is the input key
  // material.
  auto initial = suite->hkdf->hkdf_extract_secret(salt, client_dcid);
  QuicSecrets secrets;
  secrets.builder = suite->quic;
  secrets.suite = suite;
  secrets.client = tls13::hkdf_expand_label_block(*initial, "client in", {});
  secrets.server = tls13::hkdf_expand_label_block(*initial, "server in", {});
  secrets.is_client = is_client;
  secrets.version = version;
  return quic_keys_from_secrets(secrets);
}

// Turns client and server into local and remote: with is_client false the server's keys are local.
// Secrets are left unchanged, so repeated calls derive the same keys again.
QuicKeys quic_keys_from_secrets(const QuicSecrets& secrets) {
  const Tls13CipherSuite& suite = *secrets.suite;
  QuicDirectionKeys client = direction_keys(suite, secrets.client, secrets.version);
  QuicDirectionKeys server = direction_keys(suite, secrets.server, secrets.version);
  if (secrets.is_client) return QuicKeys{std::move(client), std::move(server)};
  return QuicKeys{std::move(server), std::move(client)};
}

std::optional<QuicKeys> quic_handshake_keys(const ClientConnection& conn) {
  const auto& slot = conn.common().quic_handshake_secrets;
  if (!slot) return std::nullopt;
  return quic_keys_from_secrets(*slot);
}

std::optional<QuicKeys> quic_one_rtt_keys(const ClientConnection& conn) {
  const auto& slot = conn.common().quic_traffic_secrets;
  if (!slot) return std::nullopt;
  return quic_keys_from_secrets(*slot);
}

// Gives one direction only, because 0-RTT data flows from client to server. The secret alone is
// not enough: early data must still be in use and a TLS 1.3 suite known.
std::optional<QuicDirectionKeys> quic_zero_rtt_keys(const ClientConnection& conn) {
  const CommonState& common = conn.common();
  if (!common.quic_early_secret || !common.early_data_sending || !common.suite || !common.suite->tls13()) {
    return std::nullopt;
  }
  return direction_keys(*common.suite->tls13(), *common.quic_early_secret, common.quic_version);
}

// Returns the local key first, then the remote one. The stored secrets move on with each call, so
// quic_one_rtt_keys must be called before the first update; afterwards it would derive packet and
// header keys from the newer generation.
TlsResult<std::pair<std::unique_ptr<QuicPacketKey>, std::unique_ptr<QuicPacketKey>>> quic_next_1rtt_keys(
    ClientConnection& conn) {
  auto& slot = conn.common().quic_traffic_secrets;
  if (!slot) return tls_fail(TlsError::Kind::HandshakeNotComplete);
  const Tls13CipherSuite& suite = *slot->suite;
  // Both secrets step together, before any key is built, which keeps the two directions in the
  // same generation.
  slot->client = next_secret(suite, slot->client, slot->version);
  slot->server = next_secret(suite, slot->server, slot->version);
  auto client = packet_key(suite, slot->client, slot->version);
  auto server = packet_key(suite, slot->server, slot->version);
  if (slot->is_client) return std::pair{std::move(client), std::move(server)};
  return std::pair{std::move(server), std::move(client)};
}

namespace quic {

void set_secrets(std::optional<QuicSecrets>& slot, const CommonState& common, const Tls13CipherSuite& suite,
                 const HashBlock& client, const HashBlock& server) {
  // A suite offered on a QUIC connection always has QUIC keys.
  if (!suite.quic) std::abort();
  // The old value is destroyed before the new one is built, instead of being assigned over.
  slot.reset();
  slot = QuicSecrets{suite.quic, &suite, client, server, true, common.quic_version};
}

// Does nothing outside QUIC mode. A missing protocol is fatal only if we offered one; missing
// transport parameters are always fatal. Both send their alert before returning.
TlsVoid check_encrypted_extensions(CommonState& common, const std::vector<base::Bytes>& offered_alpn,
                                   const msgs::ServerExtensions& ext) {
  if (!common.quic_mode) return {};
  if (!ext.alpn_protocols && !offered_alpn.empty()) {
    return tls_fail(common.send_fatal_alert(AlertDescription::NoApplicationProtocol,
                                            TlsError(TlsError::Kind::NoApplicationProtocol)));
  }
  // The final extension code wins if the server sent both.
  const auto& params = ext.quic_transport_parameters ? ext.quic_transport_parameters
                                                     : ext.quic_transport_parameters_draft;
  if (!params) {
    return tls_fail(common.send_fatal_alert(
        AlertDescription::MissingExtension, TlsError::peer_misbehaved(PeerMisbehaved::MissingQuicTransportParameters)));
  }
  common.quic_transport_params = *params;
  return {};
}

std::unique_ptr<HandshakeState> make_traffic(std::shared_ptr<const ClientConfig> config, ServerName server_name,
                                             tls13::TrafficSecrets secrets, HashBlock resumption_master) {
  return make_tls13_traffic(std::move(config), std::move(server_name), std::move(secrets),
                            std::move(resumption_master), /*quic=*/true);
}

}  // namespace quic

}  // namespace zelmio::tls
