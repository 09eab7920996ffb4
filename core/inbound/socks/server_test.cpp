/*
 * Drives the SOCKS inbound over real loopback sockets and checks what a client sees, mostly as
 * exact bytes written in hex. The fixture owns a runtime, and start() spawns the inbound on it and
 * returns the port that TCP and UDP share; the test thread then plays the client with blocking
 * sockets. Destinations are small echo or banner servers, a closed port, or a focused line that
 * cannot be reached. Engine timings are shared state, so they are set before each fixture test and
 * put back after it. One test skips start() and calls the client handler directly to read its
 * result.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/inbound/socks/server.h"
#include "core/outbound/links.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"
#include "tests/support/udp_peer.h"

namespace zelmio::core::inbound::socks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::Bytes;
using testing::Sock;

// The decoded value is taken without a check, so callers must pass well-formed hex with an even
// number of digits.
Bytes hex(std::string_view h) { return *base::hex_decode(h); }
std::string hex_of(const Bytes& b) { return base::hex_encode(b); }
// Gives the port as two bytes in network order, padded to four digits: 80 becomes "0050". Without
// the padding the fields after it would shift.
std::string port_hex(std::uint16_t p) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", p);
  return buf;
}
// 127.0.0.1 and a port in the SOCKS5 address form.
std::string local_addr_hex(std::uint16_t p) { return "017f000001" + port_hex(p); }

// The tests pass 2 to have destinations connected directly and 1 to send them through the focused
// line.
std::shared_ptr<const engine::AppContext> context_with_mode(std::uint8_t mode) {
  return testing::engine_context_with_localhost(mode);
}

class SocksServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before start(), because the UDP relay reads its association lifetime once, as it
    // begins.
    engine::set_engine_timings(engine::EngineTimings{}.scaled(0.1));
    // The focused line points at a port where nothing listens.
    focus->store(std::make_shared<const engine::FocusedLine>(engine::FocusedLine{
        "line", *outbound::outbound_from_link("ss://aes-128-gcm:pw@127.0.0.1:" +
                                              std::to_string(testing::closed_port()))}));
  }
  void TearDown() override {
    // Also runs on an empty handle: one test never calls start(), and another clears the handle
    // before it ends the runtime.
    task.abort();
    engine::set_engine_timings(engine::EngineTimings{});
  }

  // Starts the inbound on a free port with the given proxy mode.
  std::uint16_t start(std::uint8_t proxy_mode, NetworkMode mode = NetworkMode::TcpAndUdp) {
    auto listener = relay::tcp_listener_bind(ex, common::SocketAddrV4{{127, 0, 0, 1}, 0}, relay::ListenerOpts{});
    // Port 0 lets the system choose, so the real address is read back here, before the listener is
    // moved into the settings below.
    auto addr = *listener->local_addr();
    SocksInbound in;
    in.listener.emplace(std::move(*listener));
    in.udp_relay_addr = addr;
    in.context = context_with_mode(proxy_mode);
    in.focus = focus;
    in.users = std::make_shared<const UserTable>();
    in.mode = mode;
    // The UDP socket is bound to the address TCP already got, so one port number serves both. With
    // a TCP-only mode the field stays empty.
    if (udp_enabled(mode)) in.udp.emplace(std::move(*relay::udp_listener_bind(ex, addr)));
    task = base::spawn(ex, socks_inbound_run(std::move(in)));
    return addr.port();
  }

  // Members are destroyed in reverse order, so the task handle and the executor go before the
  // runtime they depend on. Keep the runtime first.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::shared_ptr<engine::FocusOutboundSlot> focus = std::make_shared<engine::FocusOutboundSlot>();
  base::JoinHandle<engine::InboundResult> task;
};

struct Exchange {
  const char* name;
  std::string send;     // hex; "{client}" stands for the client's own address
  std::string reply;    // hex expected back
  bool closed = true;   // the server closes afterwards
};

// Puts the client's address in place of the eight characters of "{client}". For client port 8080
// that is "017f0000011f90". Text without the mark comes back unchanged, and just the first mark is
// replaced.
std::string fill(std::string s, std::uint16_t client_port) {
  auto at = s.find("{client}");
  if (at != std::string::npos) s.replace(at, 8, local_addr_hex(client_port));
  return s;
}

TEST_F(SocksServer, HandshakeRepliesByteForByte) {
  auto port = start(2);
  // In the username/password case 0101610162 reads as version 1, a one-byte name "a" and a
  // one-byte password "b"; the user table is empty, so the answer is 01ff. Requests refused before
  // their address has been decoded are answered with the client's own address, while the bind
  // request, which is read whole, gets its own address back.
  const Exchange cases[] = {
      {"no auth", "050100", "0500", false},
      {"only unsupported method", "050101", "05ff"},
      {"method 0 wins wherever it stands", "05020200", "0500", false},
      {"username/password with no users", "050102" "0101610162", "0502" "01ff"},
      {"auth version 2", "050102" "0201610162", "0502" "0101"},
      {"auth with an empty name", "050102" "0100", "0502" "0101"},
      {"unknown command", "050100" "050400", "0500" "050700{client}"},
      {"address type 2", "050100" "05010002", "0500" "050100{client}"},
      {"domain not UTF-8", "050100" "0501000302fffe0050", "0500" "050100{client}"},
      {"bind", "050100" "05020001c00002010050", "0500" "050700" "01c00002010050"},
      {"version 4 request after a version 5 greeting", "050100" "040100", "0500" "050100{client}"},
  };
  for (const auto& c : cases) {
    auto client = testing::connect_local(port);
    ASSERT_TRUE(client) << c.name;
    // The expected bytes can be completed only now, since the client's port is known once it has
    // connected.
    auto want = fill(c.reply, client.local_port());
    ASSERT_TRUE(client.send_all(hex(c.send))) << c.name;
    // Two hex digits make one byte, so half the text length is the number of bytes to wait for.
    auto got = client.recv_exact(want.size() / 2);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(hex_of(*got), want) << c.name;
    if (c.closed) {
      EXPECT_TRUE(client.closed_without_data()) << c.name;
    }
  }
}

TEST_F(SocksServer, ConnectFailuresAnswerByTheKindOfTheError) {
  auto direct = start(2);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string request;
    std::string reply;
  };
  std::string long_name(255, 'a');
  // The second request is 05 01 00 03 00 00 50: a domain of length 0, then port 80. The reply
  // codes differ by cause, 05 for a refused connection and 03 for a name that cannot be used.
  const Case cases[] = {
      {"refused", direct, "05010001" "7f000001" + port_hex(testing::closed_port()), "05050001000000000000"},
      {"empty domain", direct, "050100030000" "50", "05030001000000000000"},
  };
  for (const auto& c : cases) {
    auto client = testing::connect_local(c.port);
    ASSERT_TRUE(client.send_all(hex("050100" + c.request)));
    EXPECT_EQ(hex_of(*client.recv_exact(2)), "0500") << c.name;
    auto got = client.recv_exact(10);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(hex_of(*got), c.reply) << c.name;
    EXPECT_TRUE(client.closed_without_data()) << c.name;
  }
}

// Mode 1 sends both destinations to the focused line, whose own port is closed. The client
// therefore gets code 03 even for an IP address, where a direct connection that is refused gives
// 05. The first destination is a domain of 255 bytes, the most a one-byte length can express.
TEST_F(SocksServer, FailingLineAnswersNetworkUnreachable) {
  auto port = start(1);
  std::string long_name(255, 'a');
  for (const std::string& dest :
       std::vector<std::string>{"03ff" + base::hex_encode(base::as_bytes(long_name)) + "0050", "017f0000010050"}) {
    auto client = testing::connect_local(port);
    ASSERT_TRUE(client.send_all(hex("050100" "050100" + dest)));
    EXPECT_EQ(hex_of(*client.recv_exact(2)), "0500");
    EXPECT_EQ(hex_of(*client.recv_exact(10)), "05030001000000000000");
    EXPECT_TRUE(client.closed_without_data());
  }
}

TEST_F(SocksServer, UdpAssociateNamesTheRelayOrIsRefused) {
  for (auto mode : {NetworkMode::TcpAndUdp, NetworkMode::Tcp}) {
    auto port = start(2, mode);
    auto client = testing::connect_local(port);
    ASSERT_TRUE(client.send_all(hex("050100" "0503000100000000" "0000")));
    EXPECT_EQ(hex_of(*client.recv_exact(2)), "0500");
    auto got = client.recv_exact(10);
    ASSERT_TRUE(got);
    if (mode == NetworkMode::TcpAndUdp) {
      // The address in the reply is where the client must send its datagrams, here the same port
      // it used for TCP.
      EXPECT_EQ(hex_of(*got), "050000" + local_addr_hex(port));
      // Bytes on the control connection are ignored; it stays open.
      ASSERT_TRUE(client.send_text("ignored"));
      // Here a timeout is the good outcome: the connection must show no close for 200 ms.
      EXPECT_FALSE(client.closed_without_data(200ms));
    } else {
      EXPECT_EQ(hex_of(*got), "050700" "0100000000" "0000");
      EXPECT_TRUE(client.closed_without_data());
    }
    // The next pass overwrites the handle in start(), and TearDown aborts only the one it finds
    // there, so this inbound is stopped now.
    task.abort();
  }
}

// A client with an open association: its control connection, and the port
// from which its association's DIRECT socket reached the echo.
struct OpenAssociation {
  // Must stay open for as long as the association is needed, because closing it withdraws the
  // grant that lets the datagrams through.
  testing::Sock control;
  testing::Sock udp;
  std::uint16_t direct_port = 0;
};

// Opens an association and proves it works with one round trip. The request names port 0, so any
// UDP port of the client's address is allowed, which is needed because the UDP socket is created
// only afterwards.
OpenAssociation open_association(std::uint16_t relay_port, const testing::UdpPeer& echo) {
  OpenAssociation a;
  a.control = testing::connect_local(relay_port);
  a.control.send_all(hex("050100" "0503000100000000" "0000"));
  // Two bytes answer the greeting and ten the request. Reading them first matters: the relay drops
  // datagrams from a source that has no grant yet.
  a.control.recv_exact(12);
  a.udp = testing::Sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Bounds the receive below, so a lost datagram fails the comparison instead of hanging the test.
  testing::set_timeouts(a.udp.get(), 3000ms);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relay_port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Three zero bytes for RSV and FRAG, seven for the target address and four of payload, 14 in
  // all.
  auto datagram = hex("000000" + local_addr_hex(echo.port()) + "70696e67");
  ::sendto(a.udp.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  Bytes reply(64);
  auto n = ::recv(a.udp.get(), reply.data(), reply.size(), 0);
  if (n > 0) reply.resize(static_cast<std::size_t>(n));
  // The reply's header names its source, which is the echo, so it equals the datagram that was
  // sent.
  EXPECT_EQ(n > 0 ? hex_of(reply) : "", "000000" + local_addr_hex(echo.port()) + "70696e67");
  // Read after the reply, when the echo has seen the datagram. Callers check that it is not 0
  // before they rely on it.
  a.direct_port = echo.last_from_port();
  return a;
}

// True once nothing holds the UDP port any more (binding it succeeds).
bool udp_port_released(std::uint16_t port, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  // The bind is tried before the clock is checked, so a limit of 0 ms still makes one attempt.
  do {
    testing::Sock probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The address is left at zero, the wildcard, so a socket that holds this port on one local
    // address is enough to make the bind fail.
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Stopping the inbound ends the associations it serves: their tasks and
// sockets go with the relay, while the client still holds its control
// connection and nothing else would end them.
TEST_F(SocksServer, AbortingTheInboundEndsItsOpenAssociations) {
  testing::UdpPeer echo;
  auto port = start(2);
  auto association = open_association(port, echo);
  ASSERT_NE(association.direct_port, 0);
  // Shows that the port is held before the abort; otherwise the check at the end would prove
  // nothing.
  EXPECT_FALSE(udp_port_released(association.direct_port, 0ms));
  task.abort();
  auto joined = testing::block_on(ex, [](base::JoinHandle<engine::InboundResult> h) -> base::Task<bool> {
    auto [ec, outcome] = co_await h.join(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }(task));
  EXPECT_TRUE(joined);
  // Association tasks may still be winding down after the inbound itself has been joined, hence
  // the wait of up to 5 s.
  EXPECT_TRUE(udp_port_released(association.direct_port, 5s));
}

// The runtime may go while the abort is still on its way, as when the engine
// process ends: every task of the relay, whatever it waits on, is freed with
// it (the sanitizer's leak check at exit shows any that is not).
TEST_F(SocksServer, ARuntimeThatEndsWithAnAssociationOpenLeavesNothingBehind) {
  testing::UdpPeer echo;
  auto association = open_association(start(2), echo);
  ASSERT_NE(association.direct_port, 0);
  task.abort();
  task = {};  // a handle keeps the task's strand, which may not outlive the runtime
  rt.reset();
  // No waiting this time: the port must be free as soon as the runtime has been destroyed.
  EXPECT_TRUE(udp_port_released(association.direct_port, 0ms));
}

TEST_F(SocksServer, Socks5ConnectRelaysAndDeliversEarlyDataFirst) {
  testing::TcpServer echo(testing::echo);
  auto port = start(2);
  auto client = testing::connect_local(port);
  // Greeting, request and payload in one write: the handshake must not eat
  // the payload.
  ASSERT_TRUE(client.send_all(hex("050100" "05010001" "7f000001" + port_hex(echo.port()) + "68656c6c6f")));
  EXPECT_EQ(hex_of(*client.recv_exact(2)), "0500");
  auto reply = *client.recv_exact(10);
  // Sixteen hex digits cover the first eight bytes, up to the IP address. The port in the last two
  // bytes is not compared.
  EXPECT_EQ(hex_of(reply).substr(0, 16), "050000017f000001");
  EXPECT_EQ(testing::text_of(*client.recv_exact(5)), "hello");
}

TEST_F(SocksServer, HandshakeInPiecesOfAnySizeIsReadWhole) {
  // The handshake is read as it comes: one byte at a time, or a greeting
  // whose request arrives together with the next greeting's start, it
  // decodes the same.
  testing::TcpServer echo(testing::echo);
  auto port = start(2);
  const std::string greeting = "050200" "01";  // methods 0 and 1
  const std::string request = "05010001" "7f000001" + port_hex(echo.port());
  // The greeting is 4 bytes and the request 10. Pieces of 3 split the greeting itself, while
  // pieces of 5 carry the first request byte along with the greeting and end with a piece of 4.
  for (std::size_t piece : {1u, 3u, 5u}) {
    SCOPED_TRACE(piece);
    auto client = testing::connect_local(port);
    auto bytes = hex(greeting + request);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto end = std::min(bytes.size(), at + piece);
      ASSERT_TRUE(client.send_all(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(end))));
      // Gives each piece time to arrive on its own; sent back to back, they could be read as one.
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(hex_of(*client.recv_exact(2)), "0500");
    EXPECT_EQ(hex_of(*client.recv_exact(10)).substr(0, 16), "050000017f000001");
    ASSERT_TRUE(client.send_text("ping"));
    EXPECT_EQ(testing::text_of(*client.recv_exact(4)), "ping");
  }
}

TEST_F(SocksServer, Socks4AndSocks4aConnect) {
  testing::TcpServer echo(testing::echo);
  auto port = start(2);
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"socks4", "0401" + port_hex(echo.port()) + "7f000001" + "7573657200"},
      {"socks4a", "0401" + port_hex(echo.port()) + "00000001" + "00" + base::hex_encode(base::as_bytes("localhost")) + "00"},
  };
  for (const auto& c : cases) {
    auto client = testing::connect_local(port);
    // Data right behind the request reaches the destination first.
    ASSERT_TRUE(client.send_all(hex(c.request + "7061796c6f6164")));
    EXPECT_EQ(hex_of(*client.recv_exact(8)), "005a000000000000") << c.name;
    EXPECT_EQ(testing::text_of(*client.recv_exact(7)), "payload") << c.name;
  }
}

TEST_F(SocksServer, Socks4RefusalsAndMalformedRequests) {
  auto port = start(2);
  // An empty reply means the connection must close without a single byte, as for an unknown
  // command or an undecodable host. A refused connection gets 5c, and bind gets 5b.
  const Exchange cases[] = {
      {"refused", "0401" + port_hex(testing::closed_port()) + "7f000001" "00", "005c000000000000"},
      {"bind", "0402" "0050" "7f000001" "00", "005b000000000000"},
      {"command 3", "0403" "0050" "7f000001" "00", ""},
      {"host not UTF-8", "0401" "0050" "00000001" "00" "fffe00", ""},
  };
  for (const auto& c : cases) {
    auto client = testing::connect_local(port);
    ASSERT_TRUE(client.send_all(hex(c.send)));
    if (!c.reply.empty()) {
      EXPECT_EQ(hex_of(*client.recv_exact(c.reply.size() / 2)), c.reply) << c.name;
    }
    EXPECT_TRUE(client.closed_without_data()) << c.name;
  }
  // A user id that never ends before the client closes: no reply at all.
  auto client = testing::connect_local(port);
  ASSERT_TRUE(client.send_all(hex("0401" "0050" "7f000001" "7573")));
  // Closes only the sending side, so the client can still observe how the server ends the
  // connection.
  client.shutdown_write();
  EXPECT_TRUE(client.closed_without_data());
  // A request that outgrows the read buffer is refused, not buffered on.
  auto big = testing::connect_local(port);
  auto oversized = hex("0401" "0050" "7f000001");
  // The 9000 added bytes contain no zero, so the user id never ends and the server cannot finish
  // the request.
  oversized.resize(oversized.size() + 9000, 'u');
  ASSERT_TRUE(big.send_all(oversized));
  EXPECT_TRUE(big.closed_without_data());
}

TEST_F(SocksServer, UnknownFirstBytesCloseWithoutReply) {
  auto port = start(2);
  // The version is taken from the first byte, and none of these starts with 04 or 05.
  for (std::string first : {"16030100", "00", "ff", "47455420"}) {
    auto client = testing::connect_local(port);
    ASSERT_TRUE(client.send_all(hex(first)));
    EXPECT_TRUE(client.closed_without_data()) << first;
  }
}

TEST_F(SocksServer, ServerThatSpeaksFirstAndHalfCloseThroughTheInbound) {
  // The server talks before it reads, then waits for the end of the client's data. Its farewell
  // arrives only if the inbound passes the half-close on and keeps the other direction open.
  testing::TcpServer banner([](Sock& s) {
    s.send_text("220 ready\r\n");
    auto req = s.recv_to_end();
    s.send_text("bye:" + testing::text_of(req));
  });
  auto port = start(2);
  auto client = testing::connect_local(port);
  ASSERT_TRUE(client.send_all(hex("050100" "05010001" "7f000001" + port_hex(banner.port()))));
  EXPECT_EQ(hex_of(*client.recv_exact(2)), "0500");
  ASSERT_TRUE(client.recv_exact(10));
  EXPECT_EQ(testing::text_of(*client.recv_exact(11)), "220 ready\r\n");
  ASSERT_TRUE(client.send_text("QUIT"));
  client.shutdown_write();
  EXPECT_EQ(testing::text_of(client.recv_to_end()), "bye:QUIT");
}

TEST_F(SocksServer, ClientsThatLeaveAtEveryStepLeakNothing) {
  testing::TcpServer echo(testing::echo);
  auto port = start(2);
  const std::string exchanges[] = {
      "050100" "05010001" "7f000001" + port_hex(echo.port()),
      "050102" "0101610162",
      "0401" + port_hex(echo.port()) + "7f000001" "00",
      "0401" + port_hex(echo.port()) + "00000001" "00" "6c6f63616c686f7374" "00",
      "050100" "0501000309" "6c6f63616c686f7374" + port_hex(echo.port()),
  };
  // Warm up with an address and a name, so that lazily created state (the
  // look-up pool) is not counted as a leak.
  for (int i : {0, 4}) {
    auto c = testing::connect_local(port);
    c.send_all(hex(exchanges[i]));
    // Waits for both replies, 2 and 10 bytes, so that the connection has been made before
    // descriptors are counted.
    c.recv_exact(12);
  }
  std::this_thread::sleep_for(100ms);
  auto baseline = testing::fd_count_settles_at(testing::open_fd_count());
  for (const auto& ex_hex : exchanges) {
    auto bytes = hex(ex_hex);
    // Runs from 0, a client that connects and sends nothing, to the full length, one that leaves
    // after its whole exchange. An exchange of 8 bytes gives 9 cuts, each tried with both ways of
    // closing.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      for (bool reset : {false, true}) {
        auto client = testing::connect_local(port);
        ASSERT_TRUE(client);
        client.send_all(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
        if (reset) {
          // Lingering for zero seconds makes the close send a reset instead of an orderly end, so
          // the server meets both.
          linger lg{1, 0};
          ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
      }
    }
  }
  EXPECT_EQ(testing::fd_count_settles_at(baseline, 5s), baseline);
}

// A client that stalls before its request is complete is let go after the
// handshake limit; once the request is in, the limit no longer applies.
TEST_F(SocksServer, StalledHandshakesAreClosedAndTunnelsAreNot) {
  auto t = engine::EngineTimings{}.scaled(0.1);
  // Shorter than the scaled default would need to be known for, and set before start() so that the
  // inbound sees it from its first client.
  t.inbound_handshake = 200ms;
  engine::set_engine_timings(t);
  testing::TcpServer echo(testing::echo);
  auto port = start(2);
  const std::pair<const char*, std::string> stalls[] = {
      {"nothing sent", ""},
      {"greeting cut short", "0502"},
      {"request cut short", "050100" "050100"},
      {"socks4 user id never ended", "0401" + port_hex(echo.port()) + "7f000001" "7573"},
  };
  for (const auto& [name, bytes] : stalls) {
    auto client = testing::connect_local(port);
    ASSERT_TRUE(client.send_all(hex(bytes))) << name;
    // Here the greeting is complete and gets its answer, which must be read first or the check for
    // a close without data would find it.
    if (bytes.starts_with("050100")) {
      EXPECT_EQ(hex_of(*client.recv_exact(2)), "0500") << name;
    }
    EXPECT_TRUE(client.closed_without_data(10000ms)) << name;
  }
  auto client = testing::connect_local(port);
  ASSERT_TRUE(client.send_all(hex("050100" "05010001" "7f000001" + port_hex(echo.port()))));
  ASSERT_TRUE(client.recv_exact(12));
  std::this_thread::sleep_for(600ms);  // three handshake limits
  ASSERT_TRUE(client.send_text("still here"));
  EXPECT_EQ(testing::text_of(*client.recv_exact(10)), "still here");
}

// The task's own result, for the texts a client never sees.
TEST_F(SocksServer, ClientResultsNameWhatWentWrong) {
  auto shared = std::make_shared<SocksShared>();
  shared->context = context_with_mode(2);
  shared->focus = focus;
  shared->users = std::make_shared<const UserTable>();
  // With UDP alone enabled, even a well-formed CONNECT is refused, in SOCKS5 with 07 and in SOCKS4
  // with 5b.
  shared->mode = NetworkMode::Udp;
  struct Case {
    std::string send;
    std::string reply;
    std::string result;
  };
  // A refusal that was answered in an orderly way counts as "ok", whereas malformed input gives an
  // error text. Versions and commands are printed in hexadecimal: the byte 0x16 appears as 16, not
  // 22.
  const Case cases[] = {
      {"16", "", "unsupported socks version 16"},
      {"050101", "05ff", "currently not support these socks authentication methods"},
      {"050102" "0101610162", "050201ff", "Username/Password Authentication failed, user: a"},
      {"050102" "0201610162", "05020101", "socks Authentication Initial request failed"},
      {"050102" "0101ff0162", "050201ff", "socks Authentication Initial request uname contains invaid characters"},
      {"050102" "01016101ff", "050201ff", "socks Authentication Initial request passwd contains invaid characters"},
      {"050100" "050400", "0500050700{client}", "unsupported command 0x4"},
      // UDP only: CONNECT is not a command this inbound serves.
      {"050100" "0501000100000000" "0050", "0500" "050700" "0100000000" "0050", "ok"},
      {"0401" "0050" "7f000001" "00", "005b000000000000", "ok"},
      {"0409" "0050" "7f000001" "00", "", "unsupported command 0x9"},
  };
  auto listener = relay::tcp_listener_bind(ex, common::SocketAddrV4{{127, 0, 0, 1}, 0}, relay::ListenerOpts{});
  auto port = listener->local_addr()->port();
  for (const auto& c : cases) {
    // The system completes the connection from the listener's queue, so the client can connect and
    // send before the accept below runs.
    auto client = testing::connect_local(port);
    ASSERT_TRUE(client.send_all(hex(c.send)));
    // Blocks until the handler is done, which keeps the listener, passed by reference, alive for
    // the whole coroutine.
    auto result = testing::block_on(ex, [](relay::TcpListener& l, std::shared_ptr<const SocksShared> sh)
                                            -> base::Task<std::string> {
      auto a = co_await relay::tcp_listener_accept(l);
      auto r = co_await socks_handle_client(a->stream, a->peer, sh);
      co_return r ? std::string("ok") : r.error().display();
    }(*listener, shared));
    EXPECT_EQ(result, c.result) << c.send;
    auto want = fill(c.reply, client.local_port());
    if (!want.empty()) {
      EXPECT_EQ(hex_of(*client.recv_exact(want.size() / 2)), want) << c.send;
    }
  }
}

// A shortened password and a different letter case both fail, and an empty table admits nobody,
// which is why the fixture's tests see every login refused.
TEST(SocksUsers, CheckedByteForByte) {
  UserTable users{{"alice", "s3cret"}};
  EXPECT_TRUE(socks_check_user(users, "alice", "s3cret"));
  EXPECT_FALSE(socks_check_user(users, "alice", "s3cre"));
  EXPECT_FALSE(socks_check_user(users, "Alice", "s3cret"));
  EXPECT_FALSE(socks_check_user(UserTable{}, "alice", "s3cret"));
}

}  // namespace
}  // namespace zelmio::core::inbound::socks
