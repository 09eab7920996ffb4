#pragma once
// The datagram path of one UDP association (or of the DNS upstream) through
// a line: a SOCKS5 UDP ASSOCIATE (a local socket connected to the server's
// relay, kept alive by its TCP control connection) or a Shadowsocks UDP
// session (a local socket connected to the server). MonSocket pairs the path
// with the line's traffic counters, which count payload bytes only, both
// ways. Dropping a path closes its sockets and the control connection.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/context/counters.h"
#include "core/outbound/links.h"
#include "core/outbound/shadowsocks/udprelay.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::outbound {

struct Socks5UdpLink {
  relay::UdpSocket socket;  // IPv4, bound to 0.0.0.0:0 with the engine's options
  // The TCP connection of the UDP ASSOCIATE; present means associated.
  std::optional<relay::TcpStream> control;
};

struct SsUdpLink {
  relay::UdpSocket socket;  // connected to the server
  shadowsocks::SsUdpSession session;
};

using OutboundDatagram = std::variant<Socks5UdpLink, SsUdpLink>;

struct MonSocket {
  OutboundDatagram datagram;
  std::shared_ptr<TrafficCounters> counters;
};

// The failure text when a line server's name yields no address.
enum class ServerNameUse : std::uint8_t {
  Socks5,       // "[DNS]look up <name> failed,no found ip"
  Shadowsocks,  // "dns lookup domain:<name>,not found match ip"
};

// A line server's socket address: a domain through the engine's resolvers,
// then its first IPv4 address, else its first IPv6 one.
base::Task<base::Result<common::SocketAddr>> resolve_line_server(const engine::AppContext& context,
                                                                 const common::Address& server, ServerNameUse use);

// Binds the SOCKS5 link's socket on 0.0.0.0:0 (not yet associated).
[[nodiscard]] base::Result<Socks5UdpLink> socks5_udp_bind(const base::Executor& ex, const engine::AppContext& context);

// The UDP ASSOCIATE on link: control connection, greeting 05 01 00, request
// 05 03 00 with the socket's own address, reply, then the socket connected to
// the relay address the server names (an unspecified address stands for the
// server's own). Fails with "udp is associated" when it already is. Within
// the engine's limit for opening an association.
base::Task<base::VoidResult> socks5_udp_associate(Socks5UdpLink& link, common::Address server,
                                                  std::shared_ptr<const engine::AppContext> context);

// Opens the path for the line: AnyTLS "anytls udp not support"; SOCKS5 a
// bound link whose association may have failed (its sends and receives then
// fail with "udp not associated", which drops it); Shadowsocks a socket
// connected to the server and a fresh session.
base::Task<base::Result<OutboundDatagram>> open_outbound_datagram(OutboundSettings outbound,
                                                                  std::shared_ptr<const engine::AppContext> context);

// Sends one datagram to target; the payload counts as sent.
base::Task<base::VoidResult> outbound_datagram_send(MonSocket& mon, const common::Address& target,
                                                    base::ByteView payload);

struct DatagramReceived {
  std::size_t len;  // the payload is at the front of the buffer
  common::Address source;
};

// The next reply; buffer grows to 65536 bytes on first use. Datagrams that
// must not be delivered (a SOCKS5 fragment, an AEAD-2022 replay or a packet
// for another session) are dropped and the wait goes on. The payload counts
// as received.
base::Task<base::Result<DatagramReceived>> outbound_datagram_recv(MonSocket& mon, base::Bytes& buffer);

inline constexpr std::size_t kDatagramBufferLen = 65536;

}  // namespace zelmio::core::outbound
