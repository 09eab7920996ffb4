#pragma once
// Shadowsocks UDP packets, sans I/O: one datagram (target address and
// payload) into one encrypted packet for the line's server, and one packet
// from the server back into a source address and payload, for every method
// family: none, the stream ciphers, AEAD (salt, zero nonce) and AEAD-2022
// (separate header, identity headers for the AES methods, XChaCha for the
// ChaCha methods, timestamps within 30 s).
//
// The AEAD-2022 session ciphers come from a per-thread cache (least recently
// used, 30 s lifetime), so a busy association derives its cipher once. The
// session also carries a replay filter for the server's packet ids, which the
// outbound datagram layer applies to every packet it accepts.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/common/address.h"
#include "core/outbound/shadowsocks/cipher.h"
#include "core/outbound/shadowsocks/config.h"

namespace zelmio::core::outbound::shadowsocks {

inline constexpr std::uint8_t kUdpClientPacketType = 0;
inline constexpr std::uint8_t kUdpServerPacketType = 1;
inline constexpr std::uint64_t kUdpMaxTimestampDiff = 30;
// Separate header, type, timestamp, padding length and tag.
inline constexpr std::size_t kUdp2022MinOverhead = 43;

// Why a packet from the server could not be decoded; the text is what the
// callers put behind their prefix.
class SsPacketError {
 public:
  enum class Kind : std::uint8_t { None, Stream, Aead, Aead2022 };
  SsPacketError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// What an AEAD-2022 packet carries besides its payload.
struct SsUdpControl {
  std::uint64_t client_session_id = 0;
  std::uint64_t server_session_id = 0;
  std::uint64_t packet_id = 0;
  bool operator==(const SsUdpControl&) const = default;
};

// A sliding window over the packet ids of one server session (RFC 6479
// style): ids far behind the newest, and ids seen before, are refused.
class SsReplayWindow {
 public:
  static constexpr std::uint64_t kWindow = 1024;
  // True when id is new; records it.
  bool accept(std::uint64_t id);

 private:
  bool any_ = false;
  std::uint64_t top_ = 0;  // the newest id seen
  std::array<std::uint64_t, kWindow / 64> bits_{};
};

// The client side of one Shadowsocks UDP association (the socket belongs to
// its holder).
struct SsUdpSession {
  ShadowsocksMethod method = ShadowsocksMethod::None;
  // Own copy of the key; the session-cipher cache tells sessions apart by
  // key_id, never by the key's content.
  std::shared_ptr<const base::SecretBytes> key;
  std::uint64_t key_id = 0;
  std::shared_ptr<const std::vector<base::SecretBytes>> identity_keys;
  base::SecretString password;  // only "table" reads it
  std::uint64_t client_session_id = 1;
  std::uint64_t packet_id = 1;
  // The server sessions seen lately, newest first, each with its window.
  struct ServerSession {
    std::uint64_t id;
    SsReplayWindow window;
  };
  std::vector<ServerSession> server_sessions;
};

// A session for the line: key and method copied, identity keys shared, a
// random non-zero session id, packet id 1.
SsUdpSession ss_udp_client_session_new(const ShadowsocksServerConfig& config);

// One draw of the thread's fast generator (may be 0).
std::uint64_t ss_udp_random_session_id();

// Moves to the identity of the next packet: packet id + 1, or a new non-zero
// session id with packet id 1 once the packet id has reached 2^64 - 1.
void ss_udp_next_packet_identity(SsUdpSession& session);

// Appends one packet for the server to out. Fails only for a target that has
// no wire form (a name over 255 bytes) or a failing cipher.
[[nodiscard]] base::VoidResult ss_encrypt_udp_packet(SsUdpSession& session, const common::Address& target,
                                       std::uint64_t session_id, std::uint64_t packet_id,
                                       std::span<const base::SecretBytes> identity_keys, base::ByteView payload,
                                       base::Bytes& out);

struct SsUdpDecoded {
  std::size_t payload_len;  // the payload now starts at the buffer's front
  common::Address source;
  std::optional<SsUdpControl> control;  // AEAD-2022 only
};

// Decodes the first len bytes of buf in place. now_unix: the clock the
// timestamp check compares with (nothing: the system clock).
[[nodiscard]] std::expected<SsUdpDecoded, SsPacketError> ss_decrypt_udp_packet(SsUdpSession& session, std::span<std::uint8_t> buf,
                                                                 std::size_t len,
                                                                 std::optional<std::uint64_t> now_unix = {});

// True when an AEAD-2022 reply belongs to this session and is not a replay:
// it names our client session id and its packet id is new for its server
// session. Records the id.
bool ss_udp_accept_control(SsUdpSession& session, const SsUdpControl& control);

// The calling thread's AEAD-2022 session cipher for (method, key, session id).
std::shared_ptr<AeadCipher> ss2022_udp_session_cipher(ShadowsocksMethod method, std::uint64_t key_id,
                                                      base::ByteView key, std::uint64_t session_id);

// Entries in the calling thread's cache (for tests).
std::size_t ss2022_udp_cipher_cache_size();

}  // namespace zelmio::core::outbound::shadowsocks
