/*
 * Checks and decodes raw IPv4 and IPv6 packets, replaces the addresses and ports of a TCP segment
 * in place, and builds UDP packets from a payload. parse_packet lets parse_ipv4 or parse_ipv6 find
 * the transport header, then reads ports, flags and payload bounds from it. rewrite_tcp relies on
 * the offsets of such a parse, so it must get the same, unchanged buffer. Checksums rest on
 * ones_sum and fold: a full sum when checking or building, a difference when rewriting. The
 * functions keep no state between calls.
 */
#include "core/inbound/tun/packet.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace zelmio::core::inbound::tun {

namespace {

using base::load_be16;
using base::store_be16;

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kUdpHeader = 8;
// More extension headers than any real packet carries ends the walk.
constexpr int kMaxExtensionHeaders = 8;

// IPv6 Next Header values that parse_ipv6 recognises as extension headers. It steps over them,
// except for the fragment header, which ends the walk.
constexpr std::uint8_t kExtHopByHop = 0;
constexpr std::uint8_t kExtRouting = 43;
constexpr std::uint8_t kExtFragment = 44;
constexpr std::uint8_t kExtAuth = 51;
constexpr std::uint8_t kExtDestOpts = 60;

// One pass may carry again, hence the loop: 0x1ffff becomes 0x10000 and then 0x0001.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The ones' complement sum of the pseudo-header (RFC 9293 section 3.1,
// RFC 8200 section 8.1).
std::uint32_t pseudo_sum(const common::SocketAddr& src, const common::SocketAddr& dst, std::uint8_t proto,
                         std::size_t length) {
  // Both addresses must be of one family: the family of src decides how dst is read.
  std::uint32_t sum = proto;
  if (src.is_v4()) {
    sum += ones_sum(src.v4()->ip);
    sum += ones_sum(dst.v4()->ip);
    sum += static_cast<std::uint32_t>(length & 0xffff);
  } else {
    sum += ones_sum(src.v6()->ip);
    sum += ones_sum(dst.v6()->ip);
    // The IPv6 pseudo-header has a 32-bit length, which is added as two 16-bit words.
    sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
  }
  return fold(sum);
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), with m and m' the folded sums of
// the old and the new field values.
std::uint16_t update_checksum(std::uint16_t hc, std::uint16_t old_sum, std::uint16_t new_sum) {
  // The operator ~ works on a widened int, so the casts cut the result back to 16 bits. For hc
  // 0x1234 and a field going from 1 to 2: 0xedcb + 0xfffe + 2 = 0x1edcb, folded 0xedcc, inverted
  // 0x1233.
  std::uint32_t acc = static_cast<std::uint16_t>(~hc);
  acc += static_cast<std::uint16_t>(~old_sum);
  acc += new_sum;
  return static_cast<std::uint16_t>(~fold(acc));
}

std::uint16_t address_sum(const common::SocketAddr& a) {
  std::uint32_t sum = a.is_v4() ? ones_sum(a.v4()->ip) : ones_sum(a.v6()->ip);
  return fold(sum);
}

// ip must point to at least 4 readable bytes for version 4 and 16 otherwise. The IP parsers pass
// port 0 because the ports are not known yet.
common::SocketAddr socket_addr(std::uint8_t version, const std::uint8_t* ip, std::uint16_t port) {
  if (version == 4) {
    common::SocketAddrV4 a;
    std::memcpy(a.ip.data(), ip, 4);
    a.port = port;
    return a;
  }
  common::SocketAddrV6 a;
  std::memcpy(a.ip.data(), ip, 16);
  a.port = port;
  return a;
}

void write_ip(std::uint8_t* at, const common::SocketAddr& a) {
  if (a.is_v4()) {
    std::memcpy(at, a.v4()->ip.data(), 4);
  } else {
    std::memcpy(at, a.v6()->ip.data(), 16);
  }
}

std::expected<ParsedPacket, PacketError> parse_ipv4(base::ByteView p, ParsedPacket& out) {
  if (p.size() < kIpv4MinHeader) return std::unexpected(PacketError::TruncatedIp);
  // The length field counts 4-byte words: a first byte of 0x45 means 5 words, 20 bytes.
  std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < kIpv4MinHeader || ihl > p.size()) return std::unexpected(PacketError::BadIpHeaderLength);
  std::size_t total = load_be16(&p[2]);
  // The buffer may be longer than the packet; bytes past total are ignored because later checks
  // use ip_len.
  if (total < ihl || total > p.size()) return std::unexpected(PacketError::BadTotalLength);
  // The sum includes the checksum field itself, so an intact header adds up to 0xffff.
  if (fold(ones_sum(p.first(ihl))) != 0xffff) return std::unexpected(PacketError::BadIpChecksum);
  out.version = 4;
  out.ip_len = total;
  out.transport_off = ihl;
  out.protocol = p[9];
  out.src = socket_addr(4, &p[12], 0);
  out.dst = socket_addr(4, &p[16], 0);
  return out;
}

std::expected<ParsedPacket, PacketError> parse_ipv6(base::ByteView p, ParsedPacket& out) {
  if (p.size() < kIpv6Header) return std::unexpected(PacketError::TruncatedIp);
  std::size_t payload = load_be16(&p[4]);
  // A payload length of 0 announces a jumbogram, which no TUN device carries.
  if (payload == 0 || kIpv6Header + payload > p.size()) return std::unexpected(PacketError::BadTotalLength);
  out.version = 6;
  out.ip_len = kIpv6Header + payload;
  out.src = socket_addr(6, &p[8], 0);
  out.dst = socket_addr(6, &p[24], 0);
  std::uint8_t next = p[6];
  std::size_t off = kIpv6Header;
  // On each round next names the type of the header that starts at off.
  for (int n = 0;; ++n) {
    if (next != kExtHopByHop && next != kExtRouting && next != kExtDestOpts && next != kExtAuth &&
        next != kExtFragment) {
      break;
    }
    // At least 8 bytes must remain before the type and length bytes are read. Eight headers are
    // accepted; a ninth is an error.
    if (n >= kMaxExtensionHeaders || off + 8 > out.ip_len) return std::unexpected(PacketError::BadExtensionHeader);
    // The protocol is left at the fragment value, by which parse_packet recognises an IPv6
    // fragment.
    if (next == kExtFragment) {
      out.transport_off = off;
      out.protocol = next;
      out.transport = Transport::None;
      return out;
    }
    // The authentication header gives its length in 4-byte units less 2, the others in 8-byte
    // units less 1: a length byte of 4 means 24 bytes for the former, a 1 means 16 for the latter.
    std::size_t len = next == kExtAuth ? (static_cast<std::size_t>(p[off + 1]) + 2) * 4
                                       : (static_cast<std::size_t>(p[off + 1]) + 1) * 8;
    if (off + len > out.ip_len) return std::unexpected(PacketError::BadExtensionHeader);
    next = p[off];
    off += len;
  }
  out.transport_off = off;
  out.protocol = next;
  return out;
}

}  // namespace

std::string_view packet_error_text(PacketError e) {
  switch (e) {
    case PacketError::Empty: return "empty packet";
    case PacketError::Version: return "unsupported ip version";
    case PacketError::TruncatedIp: return "truncated ip header";
    case PacketError::BadIpHeaderLength: return "bad ipv4 header length";
    case PacketError::BadTotalLength: return "bad ip packet length";
    case PacketError::BadIpChecksum: return "bad ipv4 header checksum";
    case PacketError::BadExtensionHeader: return "bad ipv6 extension header";
    case PacketError::TruncatedTcp: return "truncated tcp header";
    case PacketError::BadTcpOffset: return "bad tcp data offset";
    case PacketError::TruncatedUdp: return "truncated udp header";
    case PacketError::BadUdpLength: return "bad udp length";
    case PacketError::BadUdpChecksum: return "bad udp checksum";
  }
  // Reached for a value that the switch does not list.
  return "bad packet";
}

common::SocketAddr without_v4_mapping(const common::SocketAddr& a) {
  const auto* v6 = a.v6();
  if (!v6) return a;
  const auto& ip = v6->ip;
  bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
                ip[11] == 0xff;
  if (!mapped) return a;
  return common::SocketAddrV4{{ip[12], ip[13], ip[14], ip[15]}, v6->port};
}

// initial carries in an earlier sum, such as that of the pseudo-header. Data may be summed in
// parts this way only if every part but the last has an even length.
std::uint16_t ones_sum(base::ByteView data, std::uint32_t initial) {
  std::uint64_t sum = initial;
  std::size_t i = 0;
  const std::size_t n = data.size();
  for (; i + 4 <= n; i += 4) {
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]) + static_cast<std::uint32_t>(data[i + 2] << 8 | data[i + 3]);
  }
  for (; i + 2 <= n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero: 01 02 03 gives 0x0102 +
  // 0x0300 = 0x0402.
  if (i < n) sum += static_cast<std::uint32_t>(data[i]) << 8;
  return fold(sum);
}

std::expected<ParsedPacket, PacketError> parse_packet(base::ByteView p) {
  if (p.empty()) return std::unexpected(PacketError::Empty);
  ParsedPacket out;
  std::uint8_t version = p[0] >> 4;
  // Starts as the version error, so that anything other than 4 or 6 leaves with it below.
  std::expected<ParsedPacket, PacketError> ip = std::unexpected(PacketError::Version);
  if (version == 4) {
    ip = parse_ipv4(p, out);
  } else if (version == 6) {
    ip = parse_ipv6(p, out);
  }
  if (!ip) return ip;
  out = *ip;
  // Any fragment, the first one too, carries no usable transport header:
  // the rewrite would have to see the whole datagram.
  bool fragment = out.version == 4 ? ((load_be16(&p[6]) & 0x3fff) != 0) : out.protocol == kExtFragment;
  // The mask covers the more-fragments bit and the fragment offset but not don't-fragment: 0x4000
  // is a whole packet, 0x2000 a first fragment. A fragment is returned as valid, with its ports
  // left at 0.
  if (fragment) {
    out.transport = Transport::None;
    return out;
  }
  const std::size_t off = out.transport_off;
  // Cannot wrap around, since both IP parsers keep the transport offset within ip_len.
  const std::size_t left = out.ip_len - off;
  switch (out.protocol) {
    case kProtoTcp: {
      if (left < kTcpMinHeader) return std::unexpected(PacketError::TruncatedTcp);
      // Counted in 4-byte words like the IPv4 header length: a value of 8 means 32 bytes, 12 of
      // them options.
      std::size_t data_off = static_cast<std::size_t>(p[off + 12] >> 4) * 4;
      if (data_off < kTcpMinHeader || data_off > left) return std::unexpected(PacketError::BadTcpOffset);
      std::uint8_t flags = p[off + 13];
      out.tcp = TcpFlags{(flags & 0x01) != 0, (flags & 0x02) != 0, (flags & 0x04) != 0, (flags & 0x10) != 0};
      out.transport = Transport::Tcp;
      out.payload_off = off + data_off;
      out.payload_end = out.ip_len;
      break;
    }
    case kProtoUdp: {
      if (left < kUdpHeader) return std::unexpected(PacketError::TruncatedUdp);
      std::size_t len = load_be16(&p[off + 4]);
      if (len < kUdpHeader || len > left) return std::unexpected(PacketError::BadUdpLength);
      out.transport = Transport::Udp;
      out.payload_off = off + kUdpHeader;
      out.payload_end = off + len;  // bytes behind the UDP length are not the datagram's
      break;
    }
    default:
      // The protocol number has to match the IP version; ICMP's number inside IPv6, or the
      // reverse, is not treated as ICMP. These packets return before the port reads below, as they
      // have no ports.
      out.transport = (out.version == 4 && out.protocol == kProtoIcmp) || (out.version == 6 && out.protocol == kProtoIcmpV6)
                          ? Transport::Icmp
                          : Transport::None;
      return out;
  }
  // TCP and UDP both begin with the source and destination port, so one read serves both.
  out.src = socket_addr(out.version, out.version == 4 ? &p[12] : &p[8], load_be16(&p[off]));
  out.dst = socket_addr(out.version, out.version == 4 ? &p[16] : &p[24], load_be16(&p[off + 2]));
  if (out.transport == Transport::Udp) {
    std::uint16_t checksum = load_be16(&p[off + 6]);
    // An IPv4 sender may leave the checksum out; an IPv6 one may not.
    if (checksum == 0 && out.version == 6) return std::unexpected(PacketError::BadUdpChecksum);
    if (checksum != 0) {
      std::size_t len = out.payload_end - off;
      // As with the IPv4 header, the received checksum is part of the sum, so an undamaged
      // datagram gives 0xffff.
      std::uint16_t sum = ones_sum(p.subspan(off, len), pseudo_sum(out.src, out.dst, kProtoUdp, len));
      if (sum != 0xffff) return std::unexpected(PacketError::BadUdpChecksum);
    }
  }
  return out;
}

bool rewrite_tcp(std::span<std::uint8_t> p, const ParsedPacket& parsed, const common::SocketAddr& src,
                 const common::SocketAddr& dst) {
  const bool v4 = parsed.version == 4;
  // Refused before a byte is changed: the new addresses have to fit the fields of the existing IP
  // header.
  if (parsed.transport != Transport::Tcp || src.is_v4() != v4 || dst.is_v4() != v4) return false;
  const std::size_t off = parsed.transport_off;
  std::uint8_t* tcp = p.data() + off;
  std::uint8_t* ip_src = p.data() + (v4 ? 12 : 8);
  std::uint8_t* ip_dst = p.data() + (v4 ? 16 : 24);
  const std::size_t ip_bytes = v4 ? 4 : 16;

  // The old addresses and ports must be summed before write_ip and the port stores below overwrite
  // them.
  std::uint32_t old_addrs = ones_sum(base::ByteView(ip_src, ip_bytes)) + ones_sum(base::ByteView(ip_dst, ip_bytes));
  std::uint32_t new_addrs = address_sum(src) + address_sum(dst);
  std::uint32_t old_ports = load_be16(tcp) + load_be16(tcp + 2);
  std::uint32_t new_ports = std::uint32_t{src.port()} + dst.port();

  std::uint16_t tcp_sum = load_be16(tcp + 16);
  // The TCP checksum covers the addresses through the pseudo-header, and the ports directly. Only
  // the difference is applied, so a segment that arrived with a wrong checksum stays wrong and its
  // receiver can still notice.
  tcp_sum = update_checksum(tcp_sum, fold(old_addrs + old_ports), fold(new_addrs + new_ports));
  store_be16(tcp + 16, tcp_sum);
  // The IPv4 header checksum covers the addresses but not the ports; IPv6 has no header checksum.
  if (v4) {
    std::uint16_t ip_sum = load_be16(p.data() + 10);
    store_be16(p.data() + 10, update_checksum(ip_sum, fold(old_addrs), fold(new_addrs)));
  }
  write_ip(ip_src, src);
  write_ip(ip_dst, dst);
  store_be16(tcp, src.port());
  store_be16(tcp + 2, dst.port());
  return true;
}

base::Result<base::Bytes> build_udp_packet(const common::SocketAddr& src_in, const common::SocketAddr& dst,
                                           base::ByteView payload) {
  common::SocketAddr src = src_in;
  // The destination decides the IP version. An IPv4 source is mapped into IPv6 for an IPv6
  // destination; the other way round, only a mapped IPv6 source can be converted.
  if (!dst.is_v4() && src.is_v4()) {
    common::SocketAddrV6 mapped;
    mapped.ip[10] = 0xff;
    mapped.ip[11] = 0xff;
    std::memcpy(mapped.ip.data() + 12, src.v4()->ip.data(), 4);
    mapped.port = src.port();
    src = mapped;
  } else if (dst.is_v4() && !src.is_v4()) {
    src = without_v4_mapping(src);
    if (!src.is_v4()) return base::fail(base::IoErrorKind::InvalidData, "source and destination type unmatch");
  }
  const bool v4 = dst.is_v4();
  const std::size_t ip_header = v4 ? kIpv4MinHeader : kIpv6Header;
  const std::size_t udp_len = kUdpHeader + payload.size();
  // The IPv4 length field includes its header while the IPv6 one does not, so the largest payload
  // is 65507 bytes for IPv4 and 65527 for IPv6.
  if (ip_header + udp_len > 0xffff + (v4 ? 0 : kIpv6Header)) {
    return base::fail(base::IoErrorKind::InvalidInput, "udp payload too large for one packet");
  }
  base::Bytes packet(ip_header + udp_len);
  std::uint8_t* p = packet.data();
  if (v4) {
    p[0] = 0x45;
    store_be16(p + 2, static_cast<std::uint16_t>(packet.size()));
    store_be16(p + 6, 0x4000);  // don't fragment
    p[8] = kBuiltPacketTtl;
    p[9] = kProtoUdp;
    write_ip(p + 12, src);
    write_ip(p + 16, dst);
    // Written last, because the sum must cover the finished header with its checksum field still
    // zero.
    store_be16(p + 10, static_cast<std::uint16_t>(~ones_sum(base::ByteView(p, kIpv4MinHeader))));
  } else {
    p[0] = 0x60;
    // Counts the UDP header and payload but not the IPv6 header.
    store_be16(p + 4, static_cast<std::uint16_t>(udp_len));
    p[6] = kProtoUdp;
    p[7] = kBuiltPacketTtl;
    write_ip(p + 8, src);
    write_ip(p + 24, dst);
  }
  std::uint8_t* udp = p + ip_header;
  store_be16(udp, src.port());
  store_be16(udp + 2, dst.port());
  store_be16(udp + 4, static_cast<std::uint16_t>(udp_len));
  if (!payload.empty()) std::memcpy(udp + kUdpHeader, payload.data(), payload.size());
  // Ports, length and payload have to be in place by now, and the checksum field still zero.
  std::uint16_t sum = ones_sum(base::ByteView(udp, udp_len), pseudo_sum(src, dst, kProtoUdp, udp_len));
  std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  // A computed 0 is sent as all ones; 0 means "no checksum" (RFC 768).
  store_be16(udp + 6, checksum == 0 ? 0xffff : checksum);
  return packet;
}

}  // namespace zelmio::core::inbound::tun
