/*
 * Tests parsing, in-place TCP rewriting and UDP building on packets held in memory, so no device
 * is needed. The helpers of test_packets.h assemble the input packets and supply the separate
 * checksum check that rewritten and built packets must pass. Parser cases change single bytes of a
 * well-formed packet and expect one particular error or transport. Rewriter and builder cases feed
 * their output back into parse_packet, so that the sides must agree on the layout.
 */
#include "core/inbound/tun/packet.h"

#include <random>

#include <gtest/gtest.h>

#include "core/inbound/tun/test_packets.h"

namespace zelmio::core::inbound::tun {
namespace {

using common::SocketAddr;
using testing_packets::checksums_valid;
using testing_packets::make_tcp;
using testing_packets::make_udp;
using testing_packets::v4;
using testing_packets::v6;

TEST(TunPacket, ParsesTcpAndUdpOfBothFamilies) {
  auto syn = make_tcp(v4("10.10.0.10", 50000), v4("203.0.113.7", 443), 0x02, {1, 1, 1, 0}, {});
  auto p = parse_packet(syn);
  ASSERT_TRUE(p) << packet_error_text(p.error());
  EXPECT_EQ(p->transport, Transport::Tcp);
  EXPECT_TRUE(p->tcp.syn);
  EXPECT_FALSE(p->tcp.ack);
  EXPECT_EQ(p->src, v4("10.10.0.10", 50000));
  EXPECT_EQ(p->dst, v4("203.0.113.7", 443));
  // The four option bytes lengthen the TCP header from 20 to 24, behind an IPv4 header of 20, so
  // the payload starts at 44.
  EXPECT_EQ(p->payload_off, 20u + 24u);

  auto udp6 = make_udp(v6("fd00::1", 5353), v6("fd00::2", 53), base::to_bytes("query"));
  auto q = parse_packet(udp6);
  ASSERT_TRUE(q) << packet_error_text(q.error());
  EXPECT_EQ(q->transport, Transport::Udp);
  EXPECT_EQ(q->dst, v6("fd00::2", 53));
  // payload_off and payload_end are offsets into the whole packet, hence the subtraction to get
  // the length.
  EXPECT_EQ(base::as_text(base::ByteView(udp6).subspan(q->payload_off, q->payload_end - q->payload_off)), "query");
}

TEST(TunPacket, WalksIpv6ExtensionHeaders) {
  // Hop-by-hop (8 bytes) and destination options (16 bytes) before TCP.
  std::vector<std::pair<std::uint8_t, std::size_t>> chain{{0, 8}, {60, 16}};
  auto pkt = make_tcp(v6("fd00::1", 1000), v6("fd00::2", 80), 0x10, {}, base::to_bytes("x"), chain);
  auto p = parse_packet(pkt);
  ASSERT_TRUE(p) << packet_error_text(p.error());
  EXPECT_EQ(p->transport, Transport::Tcp);
  // The fixed IPv6 header takes 40 bytes and the chain 8 + 16 = 24, so TCP starts at 64.
  EXPECT_EQ(p->transport_off, 40u + 24u);
  // A fragment header anywhere in the chain leaves no transport.
  std::vector<std::pair<std::uint8_t, std::size_t>> frag{{0, 8}, {44, 8}};
  auto f = parse_packet(make_tcp(v6("fd00::1", 1000), v6("fd00::2", 80), 0x10, {}, {}, frag));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transport, Transport::None);
}

TEST(TunPacket, FragmentsAndOtherProtocolsCarryNoTransport) {
  auto more_fragments = make_udp(v4("10.10.0.10", 1), v4("10.0.0.1", 2), base::Bytes(16, 7));
  // Bit 0x20 of byte 6 is the IPv4 more-fragments flag. The header checksum must be recomputed
  // after the edit, or the parser would refuse the packet instead of reporting it without a
  // transport.
  more_fragments[6] |= 0x20;
  testing_packets::fix_ipv4_checksum(more_fragments);
  auto later_fragment = make_udp(v4("10.10.0.10", 1), v4("10.0.0.1", 2), base::Bytes(16, 7));
  // Byte 7 is the low part of the fragment offset, counted in units of 8 bytes: 0x10 puts this
  // fragment at byte 128, where no UDP header can be expected.
  later_fragment[7] = 0x10;
  testing_packets::fix_ipv4_checksum(later_fragment);
  auto icmp = testing_packets::make_ipv4(v4("10.10.0.10", 0), v4("10.0.0.1", 0), kProtoIcmp, base::Bytes{8, 0, 0, 0});
  auto gre = testing_packets::make_ipv4(v4("10.10.0.10", 0), v4("10.0.0.1", 0), 47, base::Bytes(4, 0));
  struct Case {
    const char* name;
    base::Bytes packet;
    Transport want;
  } cases[] = {
      {"more fragments", more_fragments, Transport::None},
      {"offset", later_fragment, Transport::None},
      {"icmp", icmp, Transport::Icmp},
      {"gre", gre, Transport::None},
  };
  for (const auto& c : cases) {
    auto p = parse_packet(c.packet);
    ASSERT_TRUE(p) << c.name << ": " << packet_error_text(p.error());
    EXPECT_EQ(p->transport, c.want) << c.name;
  }
}

TEST(TunPacket, RefusesMalformedPackets) {
  auto tcp = make_tcp(v4("10.10.0.10", 50000), v4("203.0.113.7", 443), 0x02, {}, {});
  auto udp = make_udp(v4("10.10.0.10", 50000), v4("10.10.0.2", 53), base::to_bytes("abc"));
  auto udp6 = make_udp(v6("fd00::1", 1), v6("fd00::2", 2), base::to_bytes("abc"));
  // Takes the packet by value, so each case edits its own copy. It leaves the checksums alone,
  // which suits edits behind the IPv4 header, edits of IPv6 packets, and cases that want a
  // checksum error.
  auto edit = [](base::Bytes b, auto f) {
    f(b);
    return b;
  };
  // For edits that touch the IPv4 header or shorten the packet: with the header checksum made
  // right again, the case cannot end in BadIpChecksum in place of the error it is after.
  auto fixed = [&](base::Bytes b, auto f) {
    f(b);
    testing_packets::fix_ipv4_checksum(b);
    return b;
  };
  // The limits come from the small inputs. A TCP offset of 0x40 means 4 words, 16 bytes, below the
  // minimum of 20, and 0xf0 means 60 bytes in a 20-byte segment. The UDP datagram has 8 + 3 = 11
  // bytes, so lengths 7 and 40 miss on either side. The IPv6 extension length 9 stands for (9 + 1)
  // * 8 = 80 bytes, where only 11 follow.
  struct Case {
    const char* name;
    base::Bytes packet;
    PacketError want;
  } cases[] = {
      {"empty", {}, PacketError::Empty},
      {"version 5", edit(tcp, [](auto& b) { b[0] = 0x55; }), PacketError::Version},
      {"truncated ipv4", base::Bytes(tcp.begin(), tcp.begin() + 19), PacketError::TruncatedIp},
      {"ihl 4", fixed(tcp, [](auto& b) { b[0] = 0x44; }), PacketError::BadIpHeaderLength},
      {"total length past the bytes", fixed(tcp, [](auto& b) { b[3] += 1; }), PacketError::BadTotalLength},
      {"total length below the header", fixed(tcp, [](auto& b) { b[2] = 0, b[3] = 10; }), PacketError::BadTotalLength},
      {"ip checksum", edit(tcp, [](auto& b) { b[8] ^= 1; }), PacketError::BadIpChecksum},
      {"tcp cut", fixed(base::Bytes(tcp.begin(), tcp.begin() + 30), [](auto& b) { b[3] = 30; }), PacketError::TruncatedTcp},
      {"tcp offset 4", edit(tcp, [](auto& b) { b[20 + 12] = 0x40; }), PacketError::BadTcpOffset},
      {"tcp offset past the end", edit(tcp, [](auto& b) { b[20 + 12] = 0xf0; }), PacketError::BadTcpOffset},
      {"udp length 7", edit(udp, [](auto& b) { b[20 + 5] = 7; }), PacketError::BadUdpLength},
      {"udp length past the end", edit(udp, [](auto& b) { b[20 + 5] = 40; }), PacketError::BadUdpLength},
      {"udp checksum", edit(udp, [](auto& b) { b.back() ^= 0x80; }), PacketError::BadUdpChecksum},
      {"udp cut", fixed(base::Bytes(udp.begin(), udp.begin() + 25), [](auto& b) { b[3] = 25; }), PacketError::TruncatedUdp},
      {"ipv6 truncated", base::Bytes(udp6.begin(), udp6.begin() + 39), PacketError::TruncatedIp},
      {"ipv6 jumbo", edit(udp6, [](auto& b) { b[4] = 0, b[5] = 0; }), PacketError::BadTotalLength},
      {"ipv6 payload past the end", edit(udp6, [](auto& b) { b[5] += 1; }), PacketError::BadTotalLength},
      {"ipv6 zero udp checksum", edit(udp6, [](auto& b) { b[46] = 0, b[47] = 0; }), PacketError::BadUdpChecksum},
      {"ipv6 extension past the end", edit(udp6, [](auto& b) { b[6] = 0, b[41] = 9; }), PacketError::BadExtensionHeader},
  };
  for (const auto& c : cases) {
    auto p = parse_packet(c.packet);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.want) << c.name << ": " << packet_error_text(p.error());
  }
  // An IPv4 datagram without a checksum is valid.
  auto unchecked = edit(udp, [](auto& b) { b[26] = 0, b[27] = 0; });
  EXPECT_TRUE(parse_packet(unchecked));
}

TEST(TunPacket, RewriteKeepsChecksumsRightAndMovesNothingElse) {
  // The fixed seed makes a build draw the same values on every run, so a failing case number can
  // be reproduced.
  std::mt19937 rng(7);
  auto any_v4 = [&] {
    common::SocketAddrV4 a;
    for (auto& b : a.ip) b = static_cast<std::uint8_t>(rng());
    a.port = static_cast<std::uint16_t>(rng());
    return SocketAddr(a);
  };
  auto any_v6 = [&] {
    common::SocketAddrV6 a;
    for (auto& b : a.ip) b = static_cast<std::uint8_t>(rng());
    a.port = static_cast<std::uint16_t>(rng());
    return SocketAddr(a);
  };
  // Odd cases are IPv6, and every second one of those carries an extension header; every third
  // case has a TCP option. Case 9 has both, which moves the TCP header and its payload at once.
  // Random payload lengths cover odd sizes too, where the checksum has to pad the last byte.
  for (int i = 0; i < 200; ++i) {
    const bool six = i % 2 == 1;
    auto any = [&] { return six ? any_v6() : any_v4(); };
    base::Bytes payload(rng() % 1400);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    std::vector<std::pair<std::uint8_t, std::size_t>> chain;
    if (six && i % 4 == 1) chain = {{60, 8}};
    base::Bytes options = i % 3 == 0 ? base::Bytes{2, 4, 5, 0xb4} : base::Bytes{};
    // The mask 0x17 keeps FIN, SYN, RST and ACK, the flags that TcpFlags holds.
    auto pkt = make_tcp(any(), any(), static_cast<std::uint8_t>(rng() & 0x17), options, payload, chain);
    // The rewrite works in place, so the comparison below needs a copy taken beforehand.
    auto before = pkt;
    auto parsed = parse_packet(pkt);
    ASSERT_TRUE(parsed) << packet_error_text(parsed.error());
    auto src = any(), dst = any();
    ASSERT_TRUE(rewrite_tcp(pkt, *parsed, src, dst));
    ASSERT_TRUE(checksums_valid(pkt)) << "case " << i;
    auto again = parse_packet(pkt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->src, src);
    EXPECT_EQ(again->dst, dst);
    // Only addresses, ports and checksums differ.
    std::vector<std::size_t> changed;
    for (std::size_t k = 0; k < pkt.size(); ++k) {
      if (pkt[k] != before[k]) changed.push_back(k);
    }
    const std::size_t t = parsed->transport_off;
    for (auto k : changed) {
      // IPv6 has only its addresses at 8 to 39, as its header has no checksum; IPv4 has addresses
      // at 12 to 19 and the header checksum at 10 and 11. The next line adds the ports and the TCP
      // checksum, relative to the transport offset.
      bool allowed = six ? (k >= 8 && k < 40) : ((k >= 12 && k < 20) || k == 10 || k == 11);
      allowed = allowed || (k >= t && k < t + 4) || k == t + 16 || k == t + 17;
      EXPECT_TRUE(allowed) << "byte " << k << " moved in case " << i;
    }
  }
}

TEST(TunPacket, RewriteOfABadChecksumStaysBadAndFamiliesMustMatch) {
  auto pkt = make_tcp(v4("10.10.0.10", 50000), v4("203.0.113.7", 443), 0x10, {}, base::to_bytes("data"));
  pkt.back() ^= 1;  // the TCP checksum no longer fits
  auto parsed = parse_packet(pkt);
  ASSERT_TRUE(parsed);
  // The refused call comes first on purpose: the same packet and parse result must still serve the
  // rewrite that follows.
  EXPECT_FALSE(rewrite_tcp(pkt, *parsed, v6("fd00::1", 1), v6("fd00::2", 2)));
  ASSERT_TRUE(rewrite_tcp(pkt, *parsed, v4("10.10.0.12", 2000), v4("10.10.0.10", 3000)));
  EXPECT_FALSE(checksums_valid(pkt));
  // The IPv4 header is still right, so the failure above is down to the TCP checksum alone.
  EXPECT_TRUE(testing_packets::ipv4_header_valid(pkt));
}

TEST(TunPacket, BuildsUdpPacketsOfEitherFamily) {
  // The largest payloads follow from 16-bit length fields: IPv4 counts its own header, 65535 - 20
  // - 8 = 65507, while IPv6 counts only what follows its header, 65535 - 8 = 65527.
  struct Case {
    const char* name;
    SocketAddr src, dst;
    std::size_t payload;
    std::uint8_t version;
    SocketAddr want_src;
  } cases[] = {
      {"v4", v4("10.10.0.2", 53), v4("10.10.0.10", 50000), 5, 4, v4("10.10.0.2", 53)},
      {"v6", v6("fd00::2", 53), v6("fd00::1", 9), 5, 6, v6("fd00::2", 53)},
      {"v4 source to a v6 client", v4("192.0.2.7", 7), v6("fd00::1", 9), 3, 6, v6("::ffff:192.0.2.7", 7)},
      {"mapped source to a v4 client", v6("::ffff:10.10.0.7", 7), v4("10.10.0.10", 9), 3, 4, v4("10.10.0.7", 7)},
      {"empty v4", v4("10.10.0.2", 53), v4("10.10.0.10", 1), 0, 4, v4("10.10.0.2", 53)},
      {"empty v6", v6("fd00::2", 53), v6("fd00::1", 1), 0, 6, v6("fd00::2", 53)},
      {"largest v4", v4("10.10.0.2", 53), v4("10.10.0.10", 1), 65507, 4, v4("10.10.0.2", 53)},
      {"largest v6", v6("fd00::2", 53), v6("fd00::1", 1), 65527, 6, v6("fd00::2", 53)},
  };
  for (const auto& c : cases) {
    base::Bytes payload(c.payload, 0x5a);
    auto pkt = build_udp_packet(c.src, c.dst, payload);
    ASSERT_TRUE(pkt) << c.name;
    EXPECT_EQ(pkt->size(), (c.version == 4 ? 28u : 48u) + c.payload) << c.name;
    EXPECT_TRUE(checksums_valid(*pkt)) << c.name;
    auto p = parse_packet(*pkt);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->version, c.version) << c.name;
    EXPECT_EQ(p->src, c.want_src) << c.name;
    EXPECT_EQ(p->dst, c.dst) << c.name;
    if (c.version == 4) {
      EXPECT_EQ((*pkt)[8], 20) << c.name;                   // TTL
      // The OR of the two bytes is 0 only if both are.
      EXPECT_EQ((*pkt)[4] | (*pkt)[5], 0) << c.name;        // identification
      EXPECT_EQ((*pkt)[6], 0x40) << c.name;                 // don't fragment
    } else {
      EXPECT_EQ((*pkt)[7], 20) << c.name;  // hop limit
    }
  }
  auto mixed = build_udp_packet(v6("fd00::2", 53), v4("10.10.0.10", 1), base::to_bytes("x"));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(mixed.error().text(), "source and destination type unmatch");
  // One byte above the largest payload of each family in the table.
  EXPECT_FALSE(build_udp_packet(v4("10.10.0.2", 53), v4("10.10.0.10", 1), base::Bytes(65508)));
  EXPECT_FALSE(build_udp_packet(v6("fd00::2", 53), v6("fd00::1", 1), base::Bytes(65528)));
}

}  // namespace
}  // namespace zelmio::core::inbound::tun
