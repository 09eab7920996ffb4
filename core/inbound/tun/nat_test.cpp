/*
 * Exercises TunNatTable by feeding on_segment hand-made addresses and flags and checking the
 * rewrites, the look-ups and the table size. Each test that needs a table builds its own, so no
 * session carries over between tests. Addresses and ports are drawn at random, so the tests check
 * ranges and relations rather than exact values. The expiry test passes its own time points and
 * therefore never sleeps.
 */
#include "core/inbound/tun/nat.h"

#include <gtest/gtest.h>

#include "core/inbound/tun/test_packets.h"

namespace zelmio::core::inbound::tun {
namespace {

using common::SocketAddr;
using testing_packets::v4;
using testing_packets::v6;
using Clock = TunNatTable::Clock;

// Only kSyn opens a session; kSynAck has ACK set as well and is looked up like any other segment.
constexpr TcpFlags kSyn{.syn = true};
constexpr TcpFlags kSynAck{.syn = true, .ack = true};
constexpr TcpFlags kAck{.ack = true};
constexpr TcpFlags kFinAck{.fin = true, .ack = true};
constexpr TcpFlags kRst{.rst = true};

std::vector<boost::asio::ip::address> pool() {
  return *TunNatTable::free_addresses(boost::asio::ip::make_address("10.10.0.10"), 24);
}

const SocketAddr kApp = v4("10.10.0.10", 50000);
const SocketAddr kDest = v4("203.0.113.7", 443);
// The listener shares the application's IP address, so only the port tells the two apart.
const SocketAddr kListener = v4("10.10.0.10", 40000);

// A /31 has two addresses and a /32 one, fewer than the eleven skipped, so both are refused. The
// IPv6 /124 keeps all 16 addresses as hosts, which leaves offsets 11 to 15, fd00::1b to fd00::1f.
TEST(TunNat, FreeAddressesSkipElevenHostsAndKeepTen) {
  struct Case {
    const char* network;
    int prefix;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {"10.10.0.10", 24, {"10.10.0.12", "10.10.0.13", "10.10.0.14", "10.10.0.15", "10.10.0.16", "10.10.0.17",
                          "10.10.0.18", "10.10.0.19", "10.10.0.20", "10.10.0.21"}},
      {"10.10.0.10", 28, {"10.10.0.12", "10.10.0.13", "10.10.0.14"}},
      {"10.10.0.10", 31, {}},
      {"10.10.0.10", 32, {}},
      {"fd00::10", 124, {"fd00::1b", "fd00::1c", "fd00::1d", "fd00::1e", "fd00::1f"}},
  };
  for (const auto& c : cases) {
    auto got = TunNatTable::free_addresses(boost::asio::ip::make_address(c.network), static_cast<std::uint8_t>(c.prefix));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.network << "/" << c.prefix;
      EXPECT_EQ(got.error().kind(), base::IoErrorKind::InvalidInput);
      EXPECT_EQ(got.error().text(), "tun network doesn't have enough free addresses");
      continue;
    }
    ASSERT_TRUE(got) << c.network << "/" << c.prefix;
    std::vector<std::string> texts;
    for (const auto& ip : *got) texts.push_back(ip.to_string());
    EXPECT_EQ(texts, c.want) << c.network << "/" << c.prefix;
  }
}

TEST(TunNat, SynGoesToTheListenerAndTheAnswerComesBackFromTheDestination) {
  TunNatTable table(pool(), kListener);
  auto fwd = table.on_segment(kApp, kDest, kSyn);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->dst, kListener);
  const auto& nat = *fwd->src.v4();
  EXPECT_GE(nat.ip[3], 12);
  EXPECT_LE(nat.ip[3], 21);
  EXPECT_GE(nat.port, 1024);
  EXPECT_LE(nat.port, 65534);

  auto session = table.lookup(fwd->src);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->src, kApp);
  EXPECT_EQ(session->dst, kDest);

  // The listener answers to the address it saw as its peer, so the segment's destination is the
  // rewritten source of the SYN.
  auto back = table.on_segment(kListener, fwd->src, kSynAck);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->src, kDest);
  EXPECT_EQ(back->dst, kApp);
  // The application's next segment follows the same flow.
  auto ack = table.on_segment(kApp, kDest, kAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->src, fwd->src);
}

TEST(TunNat, RetransmittedSynTakesASecondAddress) {
  TunNatTable table(pool(), kListener);
  auto first = table.on_segment(kApp, kDest, kSyn);
  auto second = table.on_segment(kApp, kDest, kSyn);
  ASSERT_TRUE(first && second);
  // Certain despite the random draw, because a pair held by a live session is never handed out
  // again.
  EXPECT_NE(first->src, second->src);
  EXPECT_EQ(table.size(), 2u);
  // The flow now follows the second session, while the first stays reachable by its own address
  // until it expires.
  EXPECT_EQ(table.on_segment(kApp, kDest, kAck)->src, second->src);
  EXPECT_TRUE(table.lookup(first->src));
}

TEST(TunNat, ClosedFlowsStayFindableForTheirLateSegments) {
  TunNatTable table(pool(), kListener);
  auto syn = table.on_segment(kApp, kDest, kSyn);
  ASSERT_TRUE(syn);
  const SocketAddr nat = syn->src;
  ASSERT_TRUE(table.on_segment(kApp, kDest, kFinAck));        // state 1
  ASSERT_TRUE(table.on_segment(kListener, nat, kFinAck));     // state 2
  // The session was in state 2 before this ACK arrived, which is what removes it.
  auto last_ack = table.on_segment(kApp, kDest, kAck);        // removed, still rewritten
  ASSERT_TRUE(last_ack);
  EXPECT_EQ(last_ack->src, nat);
  EXPECT_EQ(table.size(), 0u);
  // From here on the answers come from the closed ring: the late FIN is matched by source and
  // destination, the reverse segment by nat address.
  auto late_fin = table.on_segment(kApp, kDest, kFinAck);
  ASSERT_TRUE(late_fin);
  EXPECT_EQ(late_fin->src, nat);
  auto late_reverse = table.on_segment(kListener, nat, kAck);
  ASSERT_TRUE(late_reverse);
  EXPECT_EQ(late_reverse->dst, kApp);

  // RST ends a flow at once; its second RST is still carried.
  const SocketAddr other = v4("10.10.0.10", 50001);
  ASSERT_TRUE(table.on_segment(other, kDest, kSyn));
  ASSERT_TRUE(table.on_segment(other, kDest, kRst));
  EXPECT_EQ(table.size(), 0u);
  // No live session is left to remove, so this RST changes nothing in the table.
  EXPECT_TRUE(table.on_segment(other, kDest, kRst));

  // Past 32 newer closed flows the first one is forgotten.
  for (std::uint16_t port = 1; port <= 32; ++port) {
    // The ring already holds the kApp flow and the other one. Thirty more fill it, the 31st
    // overwrites kApp's entry and the 32nd the other.
    const SocketAddr app = v4("10.10.0.10", port);
    ASSERT_TRUE(table.on_segment(app, kDest, kSyn));
    ASSERT_TRUE(table.on_segment(app, kDest, kRst));
  }
  EXPECT_FALSE(table.on_segment(kApp, kDest, kAck));
  EXPECT_FALSE(table.lookup(nat));
}

TEST(TunNat, UnknownFlowsAndOtherFamiliesAreDropped) {
  TunNatTable table(pool(), kListener);
  EXPECT_FALSE(table.on_segment(kApp, kDest, kAck));
  // The IPv6 SYN meets an IPv4 pool and is turned away before anything is allocated, hence the
  // size of 0 below.
  EXPECT_FALSE(table.on_segment(v6("fd00::1", 1000), v6("2001:db8::1", 443), kSyn));
  EXPECT_EQ(table.size(), 0u);
}

TEST(TunNat, TableIsBoundedAndIdleFlowsExpire) {
  TunNatTable::Limits limits;
  limits.capacity = 4;
  limits.unanswered_idle = std::chrono::seconds(30);
  limits.idle = std::chrono::seconds(600);
  TunNatTable table(pool(), kListener, limits);
  auto t0 = Clock::now();
  std::vector<SocketAddr> nats;
  for (std::uint16_t port = 1; port <= 4; ++port) {
    auto r = table.on_segment(v4("10.10.0.10", port), kDest, kSyn, t0);
    ASSERT_TRUE(r);
    nats.push_back(r->src);
  }
  // One flow is answered, the others only ever sent their SYN.
  ASSERT_TRUE(table.on_segment(kListener, nats[0], kSynAck, t0));
  // The table is full and, two seconds in, no session has reached its idle limit, so the fifth
  // flow finds no room.
  EXPECT_FALSE(table.on_segment(v4("10.10.0.10", 5), kDest, kSyn, t0 + std::chrono::seconds(2)));
  // Past the unanswered idle time the full table makes room.
  EXPECT_TRUE(table.on_segment(v4("10.10.0.10", 6), kDest, kSyn, t0 + std::chrono::seconds(31)));
  // The three unanswered sessions went at 31 seconds; the answered one and the new flow remain.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.lookup(nats[0]));
  // The answered session has now been idle for 601 seconds against a limit of 600, and the
  // unanswered one for 570 against 30, so both go.
  table.expire(t0 + std::chrono::seconds(601));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace zelmio::core::inbound::tun
