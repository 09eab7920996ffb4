#pragma once
// The client handshake carried by QUIC (RFC 9001) instead of TLS records.
//
// A QUIC connection offers TLS 1.3 alone, with the suites that have QUIC
// keys and the caller's transport parameters, sends no compatibility
// ChangeCipherSpec and no legacy session id, and never writes a record:
//   - the handshake bytes to send wait in quic_take_handshake(), each with
//     the encryption level it belongs to;
//   - the peer's handshake bytes (CRYPTO frame contents, in order) go in
//     through quic_read_handshake();
//   - an alert becomes the connection's quic_alert (a QUIC CONNECTION_CLOSE
//     with code 0x100 + alert is the transport's to send);
//   - each level's secrets wait in the connection (0-RTT, Handshake,
//     1-RTT) and become packet and header keys here; the Initial keys come
//     from the client's first destination connection id; 1-RTT keys move
//     on with quic_next_1rtt_keys (QUIC's own key update: a TLS KeyUpdate is
//     refused on a QUIC connection).
// EncryptedExtensions must carry the server's transport parameters; tickets
// keep them, and a ticket whose early-data limit is neither 0 nor 0xffffffff
// is refused.

#include <memory>
#include <optional>
#include <vector>

#include "tls/client/config.h"
#include "tls/client/conn.h"
#include "tls/crypto/quic.h"

namespace zelmio::tls {

enum class QuicLevel : std::uint8_t { Initial, ZeroRtt, Handshake, OneRtt };

struct QuicClientOptions {
  base::Bytes transport_params;
  // The draft extension code (0xffa5) instead of the final one (0x39).
  bool draft_code = false;
  QuicVersion version = QuicVersion::V1;
  std::vector<base::Bytes> alpn;
};

// The ClientHello is queued (quic_take_handshake) when this returns.
[[nodiscard]] TlsResult<std::unique_ptr<ClientConnection>> quic_client_connection_new(
    std::shared_ptr<const ClientConfig> config, ServerName server_name, QuicClientOptions options);

// The peer's handshake bytes, whole messages or pieces of them, in order.
// The first error is final, as for records; quic_alert tells what to send.
[[nodiscard]] TlsResult<IoStatus> quic_read_handshake(ClientConnection& conn, base::ByteView bytes);

struct QuicOutgoing {
  QuicLevel level = QuicLevel::Initial;
  base::Bytes bytes;
};
// Everything queued since the last call, oldest first.
std::vector<QuicOutgoing> quic_take_handshake(ClientConnection& conn);

// One direction's protection.
struct QuicDirectionKeys {
  std::unique_ptr<QuicPacketKey> packet;
  std::unique_ptr<QuicHeaderProtectionKey> header;
};
struct QuicKeys {
  QuicDirectionKeys local;
  QuicDirectionKeys remote;
};

// The Initial keys (RFC 9001 section 5.2, RFC 9369 section 3.3.1) for the
// client's first destination connection id; always AES-128-GCM-SHA256 of
// the configuration's provider. Fails when the provider has no such suite.
[[nodiscard]] TlsResult<QuicKeys> quic_initial_keys(const CryptoProvider& provider, base::ByteView client_dcid,
                                                    QuicVersion version, bool is_client);
// The keys of a level's secrets ("quic key", "quic iv", "quic hp", or the
// "quicv2 " labels).
QuicKeys quic_keys_from_secrets(const QuicSecrets& secrets);
// The keys of the Handshake and 1-RTT levels once their secrets exist.
std::optional<QuicKeys> quic_handshake_keys(const ClientConnection& conn);
std::optional<QuicKeys> quic_one_rtt_keys(const ClientConnection& conn);
// The client's 0-RTT packet key, while early data is offered.
std::optional<QuicDirectionKeys> quic_zero_rtt_keys(const ClientConnection& conn);
// RFC 9001 section 6: both 1-RTT secrets step on ("quic ku"); the new packet
// keys come back (header keys do not change). Fails before the handshake's
// end.
[[nodiscard]] TlsResult<std::pair<std::unique_ptr<QuicPacketKey>, std::unique_ptr<QuicPacketKey>>>
quic_next_1rtt_keys(ClientConnection& conn);

namespace quic {

// Replaces a level's secrets (the old ones are wiped).
void set_secrets(std::optional<QuicSecrets>& slot, const CommonState& common, const Tls13CipherSuite& suite,
                 const HashBlock& client, const HashBlock& server);
// What EncryptedExtensions must bring on a QUIC connection: a protocol when
// we offered some, and the transport parameters (stored).
[[nodiscard]] TlsVoid check_encrypted_extensions(CommonState& common, const std::vector<base::Bytes>& offered_alpn,
                                                 const msgs::ServerExtensions& ext);
std::unique_ptr<HandshakeState> make_traffic(std::shared_ptr<const ClientConfig> config, ServerName server_name,
                                             tls13::TrafficSecrets secrets, HashBlock resumption_master);

}  // namespace quic

}  // namespace zelmio::tls
