#include "core/inbound/tun/stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/runtime.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/dns/message.h"
#include "core/inbound/tun/tcp_relay.h"
#include "core/inbound/tun/test_packets.h"
#include "core/outbound/links.h"
#include "platform/memory_tun.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"
#include "tests/support/udp_peer.h"

namespace zelmio::core::inbound::tun {
namespace {

using namespace std::chrono_literals;
using common::SocketAddr;
using testing_packets::checksums_valid;
using testing_packets::make_tcp;
using testing_packets::make_udp;
using testing_packets::v4;

const SocketAddr kApp = v4("10.10.0.10", 50000);
const SocketAddr kDnsAddr = v4("10.10.0.2", 53);

base::Bytes dns_query(std::uint16_t id, bool with_question = true) {
  dns::Message m;
  m.header.id = id;
  m.header.rd = true;
  if (with_question) m.questions.push_back(dns::Question{*dns::Name::parse("web.test"), dns::rtype::A, dns::kClassIn});
  return *dns::encode_message(m);
}

// The stack on an in-memory device. Its inner listener and its session
// addresses live on loopback (127.0.0.12 and up), so a test can play the
// system's TCP stack: connect from a session's address to the listener.
class TunStack : public ::testing::Test {
 protected:
  void SetUp() override { engine::set_engine_timings(engine::EngineTimings{}.scaled(0.1)); }
  void TearDown() override {
    task.abort();
    engine::set_engine_timings(engine::EngineTimings{});
  }

  void start(std::uint16_t local_dns_port = 1) {
    focus->store(std::make_shared<const engine::FocusedLine>(engine::FocusedLine{
        "line", *outbound::outbound_from_link("ss://aes-128-gcm:pw@127.0.0.1:" +
                                              std::to_string(testing::closed_port()))}));
    auto listener = relay::tcp_listener_bind(ex, v4("127.0.0.1", 0), relay::ListenerOpts{});
    listener_addr = *listener->local_addr();
    auto pool = *TunNatTable::free_addresses(boost::asio::ip::make_address("127.0.0.1"), 24);
    auto table = std::make_shared<TunNatTable>(std::move(pool), listener_addr);
    auto context = testing::engine_context_with_localhost(2);
    auto [device, device_ends] = platform::MemoryTunDevice::create();
    ends = std::move(device_ends);
    TunInbound in;
    in.device = std::move(device);
    in.nat_table = table;
    in.accept_task = base::AbortOnDrop<void>(base::spawn(ex, tun_tcp_accept_loop(std::move(*listener), table, context, focus)));
    in.dns_addr = kDnsAddr;
    in.local_dns_addr = v4("127.0.0.1", local_dns_port);
    in.context = context;
    in.focus = focus;
    task = base::spawn(ex, tun_stack_run(std::move(in)));
  }

  void inject(base::Bytes packet) { ASSERT_TRUE(ends.inject.try_send(std::move(packet))); }

  // The next packet the stack wrote, or nothing within the limit.
  std::optional<base::Bytes> written(std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto p = ends.written.try_recv()) return p;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::shared_ptr<engine::FocusOutboundSlot> focus = std::make_shared<engine::FocusOutboundSlot>();
  platform::MemoryTunDevice::Ends ends;
  SocketAddr listener_addr = v4("0.0.0.0", 0);
  base::JoinHandle<engine::InboundResult> task;
};

testing::Sock connect_from(const SocketAddr& from, const SocketAddr& to) {
  testing::Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, from.v4()->ip.data(), 4);
  a.sin_port = htons(from.port());
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return testing::Sock();
  sockaddr_in b{};
  b.sin_family = AF_INET;
  std::memcpy(&b.sin_addr, to.v4()->ip.data(), 4);
  b.sin_port = htons(to.port());
  testing::set_timeouts(s.get(), 3000ms);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return testing::Sock();
  return s;
}

TEST_F(TunStack, TcpFlowIsRewrittenBothWaysAndRelayedToItsDestination) {
  testing::TcpServer echo([](testing::Sock& s) { testing::echo(s); });
  start();
  const SocketAddr dest = v4("127.0.0.1", echo.port());
  inject(make_tcp(kApp, dest, 0x02, {2, 4, 5, 0xb4}, {}));
  auto syn = written();
  ASSERT_TRUE(syn);
  EXPECT_TRUE(checksums_valid(*syn));
  auto parsed = parse_packet(*syn);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dst, listener_addr);
  const SocketAddr nat = parsed->src;
  EXPECT_GE(nat.v4()->ip[3], 12);
  EXPECT_LE(nat.v4()->ip[3], 21);

  inject(make_tcp(listener_addr, nat, 0x12, {}, {}));
  auto syn_ack = written();
  ASSERT_TRUE(syn_ack);
  EXPECT_TRUE(checksums_valid(*syn_ack));
  auto back = parse_packet(*syn_ack);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->src, dest);
  EXPECT_EQ(back->dst, kApp);

  // Playing the system's TCP stack: the flow reaches the listener from its
  // session address and is relayed to the destination.
  auto client = connect_from(nat, listener_addr);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client.send_text("through the stack"));
  auto echoed = client.recv_exact(17);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(testing::text_of(*echoed), "through the stack");

  // A connection from no session's address is closed unread.
  auto stranger = testing::connect_local(listener_addr.port());
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger.closed_without_data());
}

// Every segment of every flow passes the packet loop, so relays keep off
// its event loop wherever there is another, and spread over all the others.
TEST(TunTcpRelay, RelaysRunOnTheOtherLoopsInTurn) {
  auto context_of = [](const base::Executor& ex) { return &boost::asio::query(ex, boost::asio::execution::context); };
  for (int loops : {1, 2, 4}) {
    SCOPED_TRACE(loops);
    auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{loops, 4, 1000ms}));
    const auto packet_loop = boost::asio::make_strand(rt->executor());
    std::set<boost::asio::execution_context*> used;
    for (int i = 0; i < 12; ++i) {
      auto* relay = context_of(tun_relay_loop(packet_loop));
      if (loops > 1) {
        EXPECT_NE(relay, context_of(packet_loop));
      }
      used.insert(relay);
    }
    EXPECT_EQ(used.size(), static_cast<std::size_t>(loops > 1 ? loops - 1 : 1));
  }
  // Outside a runtime there is only the caller's own loop.
  boost::asio::io_context plain;
  EXPECT_EQ(context_of(tun_relay_loop(plain.get_executor())), static_cast<boost::asio::execution_context*>(&plain));
}

TEST_F(TunStack, BadPacketsAreDroppedAndTheStackGoesOn) {
  start();
  auto syn = make_tcp(kApp, v4("203.0.113.7", 443), 0x02, {}, {});
  auto edit = [](base::Bytes b, auto f) {
    f(b);
    return b;
  };
  auto fragment = make_udp(kApp, v4("203.0.113.7", 9), base::Bytes(32, 1));
  fragment[6] |= 0x20;
  testing_packets::fix_ipv4_checksum(fragment);
  std::vector<base::Bytes> bad{
      edit(syn, [](auto& b) { b[0] = 0x55; }),                                            // version 5
      base::Bytes(syn.begin(), syn.begin() + 12),                                        // truncated
      edit(syn, [](auto& b) { b[9] ^= 0xff; }),                                          // IPv4 checksum
      fragment,                                                                          // fragment
      testing_packets::make_ipv4(kApp, v4("203.0.113.7", 0), kProtoIcmp, {8, 0, 0, 0}),  // ICMP echo
      make_tcp(kApp, v4("203.0.113.7", 443), 0x10, {}, base::to_bytes("no session")),    // unknown flow
      edit(make_udp(kApp, v4("203.0.113.7", 9), base::to_bytes("x")), [](auto& b) { b.back() ^= 1; }),
      make_tcp(testing_packets::v6("fd00::1", 1), testing_packets::v6("fd00::2", 2), 0x02, {}, {}),  // no v6 pool
  };
  for (auto& b : bad) inject(b);
  inject(syn);
  auto first = written();
  ASSERT_TRUE(first);
  auto parsed = parse_packet(*first);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dst, listener_addr) << "a bad packet made it to the device";
  EXPECT_FALSE(task.is_finished());
}

TEST_F(TunStack, DnsQueriesGetTheLocalServersAnswerOrAFailureAnswer) {
  const base::Bytes canned = base::to_bytes("canned answer bytes");
  std::atomic<bool> silent{false};
  testing::UdpPeer server([&](const testing::Bytes&) {
    return silent ? std::vector<testing::Bytes>{} : std::vector<testing::Bytes>{canned};
  });
  start(server.port());

  inject(make_udp(kApp, kDnsAddr, dns_query(0x1234)));
  auto answer = written();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(checksums_valid(*answer));
  auto p = parse_packet(*answer);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->src, kDnsAddr);
  EXPECT_EQ(p->dst, kApp);
  EXPECT_EQ((*answer)[8], 20);  // TTL
  EXPECT_EQ(base::Bytes(answer->begin() + p->payload_off, answer->end()), canned);

  // The server stays silent: after the relay limit the application gets a
  // failure answer; with a question RCODE 4, without one RCODE 0 and RD.
  silent = true;
  struct Case {
    bool question;
    std::uint8_t rcode;
    bool rd;
  } cases[] = {{true, 4, false}, {false, 0, true}};
  for (const auto& c : cases) {
    inject(make_udp(kApp, kDnsAddr, dns_query(0x4321, c.question)));
    auto failure = written(5000ms);
    ASSERT_TRUE(failure);
    auto f = parse_packet(*failure);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->src, kDnsAddr);
    auto decoded = dns::decode_message(base::ByteView(*failure).subspan(f->payload_off));
    auto* m = std::get_if<dns::Message>(&decoded);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.id, 0x4321);
    EXPECT_TRUE(m->header.response);
    EXPECT_TRUE(m->header.ra);
    EXPECT_EQ(m->header.rd, c.rd);
    EXPECT_EQ(m->header.rcode, c.rcode);
    EXPECT_EQ(m->questions.size(), c.question ? 1u : 0u);
    EXPECT_TRUE(m->answers.empty());
  }
  // A query that does not parse gets nothing.
  inject(make_udp(kApp, kDnsAddr, base::to_bytes("no")));
  EXPECT_FALSE(written(2000ms));
}

// Every query that parses is answered, also past the relays that may wait
// at once: those get the failure answer straight away, while the relays'
// queries get theirs when the silent server's time is up.
TEST_F(TunStack, QueriesPastTheRelayLimitGetTheFailureAnswerAtOnce) {
  testing::UdpPeer silent([](const testing::Bytes&) { return std::vector<testing::Bytes>{}; });
  // Long enough that every relay still waits when the last query comes in.
  auto timings = engine::EngineTimings{}.scaled(0.1);
  timings.tun_dns_relay = 2000ms;
  engine::set_engine_timings(timings);
  start(silent.port());
  constexpr std::uint16_t kQueries = 300;
  for (std::uint16_t id = 0; id < kQueries; ++id) inject(make_udp(kApp, kDnsAddr, dns_query(id)));

  std::vector<std::uint16_t> order;
  while (order.size() < kQueries) {
    auto packet = written(10000ms);
    ASSERT_TRUE(packet) << "answers so far: " << order.size();
    auto p = parse_packet(*packet);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src, kDnsAddr);
    EXPECT_EQ(p->dst, kApp);
    auto decoded = dns::decode_message(base::ByteView(*packet).subspan(p->payload_off));
    auto* m = std::get_if<dns::Message>(&decoded);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->header.response);
    EXPECT_EQ(m->header.rcode, 4) << m->header.id;
    EXPECT_EQ(m->questions.size(), 1u);
    order.push_back(m->header.id);
  }
  // The queries past the limit came back first, before any relay gave up.
  const auto limit = static_cast<std::ptrdiff_t>(kTunDnsRelayLimit);
  std::set<std::uint16_t> first(order.begin(), order.begin() + (kQueries - limit));
  std::set<std::uint16_t> past_limit;
  for (auto id = static_cast<std::uint16_t>(limit); id < kQueries; ++id) past_limit.insert(id);
  EXPECT_EQ(first, past_limit);
  // And every query got exactly one answer.
  EXPECT_EQ(std::set<std::uint16_t>(order.begin(), order.end()).size(), std::size_t{kQueries});
  EXPECT_FALSE(written(200ms));
}

TEST_F(TunStack, UdpGoesThroughAnAssociationAndRepliesComeBackAsPackets) {
  testing::UdpPeer echo;
  start();
  const SocketAddr dest = v4("127.0.0.1", echo.port());
  for (const auto& text : {"first", "second"}) {
    inject(make_udp(kApp, dest, base::to_bytes(text)));
    auto reply = written();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(checksums_valid(*reply));
    auto p = parse_packet(*reply);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src, dest);
    EXPECT_EQ(p->dst, kApp);
    EXPECT_EQ(base::as_text(base::ByteView(*reply).subspan(p->payload_off)), text);
  }
  EXPECT_EQ(echo.received(), 2);

  // A reply the device refuses is lost; the next packet is still served.
  *ends.refuse_writes = true;
  inject(make_udp(kApp, dest, base::to_bytes("lost")));
  for (int i = 0; i < 200 && echo.received() < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  *ends.refuse_writes = false;
  inject(make_udp(kApp, dest, base::to_bytes("after")));
  auto reply = written();
  ASSERT_TRUE(reply);
  auto p = parse_packet(*reply);
  ASSERT_TRUE(p);
  EXPECT_EQ(base::as_text(base::ByteView(*reply).subspan(p->payload_off)), "after");
}

TEST_F(TunStack, ADeviceErrorEndsTheStackAndItsListener) {
  start();
  ends.inject.reset();  // the adapter is gone
  auto outcome = testing::block_on(ex, task.join());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), engine::InboundError::Kind::Io);
  // The accept loop went with the stack.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !testing::connect_local(listener_addr.port(), 200ms);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace zelmio::core::inbound::tun
