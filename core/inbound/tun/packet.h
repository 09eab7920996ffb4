#pragma once
// The IP packets of the TUN device, without any I/O: a parser for IPv4 and
// IPv6 with the TCP or UDP header behind them, an in-place rewriter of the
// addresses and ports of a parsed TCP packet that keeps its checksums right
// by incremental update (RFC 1624), and a builder of the UDP packets the
// engine writes into the device (RFC 768, RFC 791, RFC 8200).
//
// The parser refuses what the stack must not pass on: versions other than 4
// and 6, truncated or inconsistent IP, TCP and UDP headers, a bad IPv4
// header checksum and a bad UDP checksum. IP fragments, ICMP and other
// protocols parse, but without a transport header, so that the stack drops
// them. A TCP checksum is left to the rewrite: an update of a wrong checksum
// stays wrong, and the system's TCP stack drops the segment.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/common/address.h"

namespace zelmio::core::inbound::tun {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoIcmpV6 = 58;

// The time to live (hop limit) of every packet the engine builds.
inline constexpr std::uint8_t kBuiltPacketTtl = 20;

enum class PacketError : std::uint8_t {
  Empty,
  Version,             // neither 4 nor 6
  TruncatedIp,         // shorter than its IP header
  BadIpHeaderLength,   // IPv4 IHL below 5 or past the packet
  BadTotalLength,      // the IP length fields disagree with the bytes
  BadIpChecksum,
  BadExtensionHeader,  // an IPv6 extension header chain that runs past the packet or too long
  TruncatedTcp,
  BadTcpOffset,
  TruncatedUdp,
  BadUdpLength,
  BadUdpChecksum,
};

std::string_view packet_error_text(PacketError e);

enum class Transport : std::uint8_t { Tcp, Udp, Icmp, None };

struct TcpFlags {
  bool fin = false, syn = false, rst = false, ack = false;
};

// Offsets into the packet the parser was given; the packet may be longer
// than the IP length says (trailing bytes are ignored).
struct ParsedPacket {
  std::uint8_t version = 4;
  std::size_t ip_len = 0;         // the packet's length as its IP header says
  std::size_t transport_off = 0;  // after IPv4 options or IPv6 extension headers
  std::uint8_t protocol = 0;      // the transport's protocol number (IPv6: the last next-header)
  Transport transport = Transport::None;
  common::SocketAddr src = common::SocketAddrV4{};  // the ports are 0 without TCP or UDP
  common::SocketAddr dst = common::SocketAddrV4{};
  TcpFlags tcp;
  std::size_t payload_off = 0;    // after the TCP or UDP header
  std::size_t payload_end = 0;    // the end of the TCP segment or UDP datagram
};

[[nodiscard]] std::expected<ParsedPacket, PacketError> parse_packet(base::ByteView packet);

// Writes new source and destination socket addresses into a parsed TCP
// packet, with the TCP checksum and the IPv4 header checksum updated for the
// change. Both addresses must be of the packet's family; nothing else moves.
[[nodiscard]] bool rewrite_tcp(std::span<std::uint8_t> packet, const ParsedPacket& parsed,
                               const common::SocketAddr& src, const common::SocketAddr& dst);

// One IPv4 or IPv6 UDP packet from src to dst (TTL 20, IPv4 identification
// 0 and don't-fragment), checksums computed. src is what answers, dst the
// application: an IPv4 src for an IPv6 dst is written IPv4-mapped, an
// IPv4-mapped src for an IPv4 dst as IPv4; any other IPv6 src for an IPv4
// dst is "source and destination type unmatch" (InvalidData). A payload
// that the length fields cannot carry is refused (InvalidInput).
[[nodiscard]] base::Result<base::Bytes> build_udp_packet(const common::SocketAddr& src, const common::SocketAddr& dst,
                                           base::ByteView payload);

// An IPv4-mapped IPv6 socket address (::ffff:a.b.c.d) as the IPv4 one it
// carries, with the same port; any other as it is.
common::SocketAddr without_v4_mapping(const common::SocketAddr& a);

// The Internet checksum's ones' complement sum over data, folded to 16 bits
// and added to `initial` (not complemented).
std::uint16_t ones_sum(base::ByteView data, std::uint32_t initial = 0);

}  // namespace zelmio::core::inbound::tun
