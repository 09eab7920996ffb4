/*
 * Runs the engine's TCP and UDP sockets over loopback and reads the results back from the system.
 * Listeners are bound to port 0 and asked for the port they got; a blocking client on the test
 * thread plays the other side, while block_on drives the engine's coroutines on the fixture's
 * runtime. Options are checked on the socket's own handle, so a setting that was accepted but
 * never reached the socket is noticed. Some tests depend on a short sleep to let loopback traffic
 * or a spawned task get ahead, and some are skipped where the system cannot show or permit the
 * option.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime.h"
#include "core/relay/sys.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/socket_options.h"

namespace zelmio::core::relay {
namespace {

using namespace std::chrono_literals;
using common::SocketAddrV4;
using common::SocketAddrV6;
using testing::block_on;

// Another last octet gives a different loopback address; port 0 lets the system pick a free port.
SocketAddrV4 local4(std::uint16_t port, std::uint8_t last = 1) { return SocketAddrV4{{127, 0, 0, last}, port}; }

// Each test gets a runtime of its own. rt comes before ex, so the executor is gone by the time the
// runtime is destroyed.
class Sockets : public ::testing::Test {
 protected:
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
};

TEST_F(Sockets, AcceptedConnectionsTakeTheListenerOptions) {
  struct Case {
    TcpOpts opts;
    int nodelay;
    int keepalive;
  };
  TcpOpts tuned;
  tuned.recv_buffer = 65536;
  tuned.nodelay = true;
  tuned.keepalive = Duration{1, 500'000'000};
  // Default options must leave both settings off, which shows that the tuned case's values come
  // from the listener's options and not from the system.
  const Case cases[] = {{TcpOpts{}, 0, 0}, {tuned, 1, 1}};
  for (const auto& c : cases) {
    auto listener = tcp_listener_bind(ex, local4(0), ListenerOpts{c.opts});
    ASSERT_TRUE(listener) << listener.error().display();
    auto port = listener->local_addr()->port();
    // The kernel completes the handshake from the listener's backlog, so this blocking connect
    // returns although no accept is running yet.
    auto client = testing::connect_local(port);
    auto accepted = block_on(ex, tcp_listener_accept(*listener));
    ASSERT_TRUE(accepted) << accepted.error().display();
    auto fd = accepted->stream.native_handle();
    EXPECT_EQ(testing::nodelay_on(fd), c.nodelay != 0);
    EXPECT_EQ(testing::keepalive_on(fd), c.keepalive != 0);
    // Only the tuned case asked for a size. The check is a lower bound because Linux doubles the
    // value it is given and reports the doubled one.
    if (c.keepalive) {
      EXPECT_GE(testing::recv_buffer(fd), 65536);
    }
    // Shows that the peer reported with the stream is this very client.
    EXPECT_EQ(accepted->peer.port(), client.local_port());
    EXPECT_TRUE(testing::kept_from_children(fd));
  }
}

TEST_F(Sockets, AcceptedConnectionsProbeAtTheListenersKeepaliveTime) {
  ZELMIO_SKIP_UNDER_WINE("TCP_KEEPALIVE or TCP_KEEPINTVL to read the times back with");
  ListenerOpts opts;
  opts.tcp.keepalive = Duration{1, 500'000'000};
  auto listener = tcp_listener_bind(ex, local4(0), opts);
  ASSERT_TRUE(listener) << listener.error().display();
  auto client = testing::connect_local(listener->local_addr()->port());
  auto accepted = block_on(ex, tcp_listener_accept(*listener));
  ASSERT_TRUE(accepted) << accepted.error().display();
  // Read back in whole seconds: 1.5 s rounded up.
  EXPECT_EQ(testing::keepalive_idle_secs(accepted->stream.native_handle()), 2);
  EXPECT_EQ(testing::keepalive_interval_secs(accepted->stream.native_handle()), 2);
}

TEST_F(Sockets, AcceptedConnectionIsDrivenByTheLoopItIsGiven) {
  auto listener = tcp_listener_bind(ex, local4(0), ListenerOpts{});
  ASSERT_TRUE(listener) << listener.error().display();
  // Executors are only handles; two of them belong to the same loop when their execution contexts
  // are the same object, so the addresses are compared.
  auto* own = &boost::asio::query(ex, boost::asio::execution::context);
  auto other = base::next_loop(ex);
  // next_loop may hand out the loop that ex is already on. One more call moves past it, and the
  // assertion stops the test if there is no second loop to use.
  if (&boost::asio::query(other, boost::asio::execution::context) == own) other = base::next_loop(ex);
  ASSERT_NE(&boost::asio::query(other, boost::asio::execution::context), own);

  auto client = testing::connect_local(listener->local_addr()->port());
  // The accept itself runs on ex; only the new connection is given to the other loop.
  auto accepted = block_on(ex, tcp_listener_accept(*listener, other));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(&boost::asio::query(accepted->stream.get_executor(), boost::asio::execution::context),
            &boost::asio::query(other, boost::asio::execution::context));
  // Served from that loop, the connection works both ways.
  ASSERT_TRUE(client.send_text("ping"));
  // The stream is moved into the coroutine, which then owns the connection. The client's bytes
  // were sent before this starts and wait in the socket's buffer until the read.
  auto echoed = block_on(other, [](TcpStream s) -> base::Task<bool> {
    std::array<char, 4> buf{};
    // as_tuple hands errors back as values, so a failed read ends in false rather than an
    // exception thrown through block_on.
    auto [rec, n] = co_await boost::asio::async_read(s, boost::asio::buffer(buf),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    if (rec) co_return false;
    auto [wec, m] = co_await boost::asio::async_write(s, boost::asio::buffer(buf, n),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !wec && m == 4;
  }(std::move(accepted->stream)));
  EXPECT_TRUE(echoed);
  EXPECT_EQ(client.recv_exact(4), testing::bytes_of("ping"));
}

#ifndef _WIN32
// The loop for a connection is chosen when the connection comes in, from
// the loads of that moment (on Windows the accept itself ties the socket to
// a loop, so the choice comes first there): a client that connects again as
// soon as its last connection ended stays on the accepting loop rather than
// finding that one still counted and going to another thread.
TEST_F(Sockets, AConnectionsLoopIsChosenWhenItComesIn) {
  auto listener = tcp_listener_bind(ex, local4(0), ListenerOpts{});
  ASSERT_TRUE(listener) << listener.error().display();
  auto context_of = [](const base::Executor& e) { return &boost::asio::query(e, boost::asio::execution::context); };
  // The accepting loop serves a connection while the accept starts waiting...
  auto earlier = base::place_connection(ex);
  ASSERT_EQ(context_of(earlier.loop), context_of(ex));
  auto pending = base::spawn(ex, tcp_listener_accept_placed(*listener, ex));
  // Gives the spawned accept time to start waiting while the earlier connection still counts.
  // Without the pause the count could drop first, and a loop chosen too early would pass
  // unnoticed.
  std::this_thread::sleep_for(50ms);
  // ...and none once the next one comes.
  earlier = base::Placement{};
  auto client = testing::connect_local(listener->local_addr()->port());
  auto joined = block_on(ex, pending.join());
  // Two layers: the outer one says whether the task ran to its end, the inner one whether the
  // accept succeeded. Both must hold before the double dereference below.
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value()) << (*joined).error().display();
  auto& placed = **joined;
  EXPECT_EQ(context_of(placed.place.loop), context_of(ex));
  EXPECT_EQ(context_of(placed.accepted.stream.get_executor()), context_of(ex));
}
#endif

TEST_F(Sockets, ConnectBindsLocalAddressOfTheTargetsFamilyOnly) {
  testing::TcpServer server([](testing::Sock& s) { testing::echo(s); });
  struct Case {
    const char* local_ip;
    const char* seen_from;
  };
  const Case cases[] = {{"127.0.0.2", "127.0.0.2"}, {"::1", "127.0.0.1"}, {nullptr, "127.0.0.1"}};
  for (const auto& c : cases) {
    ConnectOpts opts;
    if (c.local_ip) opts.local_ip = boost::asio::ip::make_address(c.local_ip);
    opts.tcp.nodelay = true;
    auto stream = block_on(ex, tcp_connect_with_opts(local4(server.port()), opts));
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(stream->local_endpoint().address().to_string(), c.seen_from);
    EXPECT_TRUE(testing::nodelay_on(stream->native_handle()));
  }
}

TEST_F(Sockets, RefusedConnectIsConnectionRefused) {
  auto stream = block_on(ex, tcp_connect_with_opts(local4(testing::closed_port()), ConnectOpts{}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), base::IoErrorKind::ConnectionRefused);
}

TEST_F(Sockets, LoopbackTargetsAreNeverBoundToTheInterface) {
  testing::TcpServer server([](testing::Sock& s) { testing::echo(s); });
  ConnectOpts opts;
  // No interface has this index: binding would fail, so success shows that
  // the loopback connection was left unbound.
  opts.interface_luid = 0x7ffffff0;
  auto stream = block_on(ex, tcp_connect_with_opts(local4(server.port()), opts));
  ASSERT_TRUE(stream) << stream.error().display();
  // Zero is how a socket bound to no interface reads back.
  EXPECT_EQ(testing::bound_interface(stream->native_handle(), false), 0u);
}

TEST_F(Sockets, BadInterfaceFailsBeforeAnythingIsSentAndLeaksNothing) {
  // Taken once the fixture's runtime is up, so its descriptors are part of the baseline and any
  // difference later comes from the failed connect.
  auto before = testing::open_fd_count();
  ConnectOpts opts;
  opts.interface_luid = 0x7ffffff0;
  // A documentation address: the connect must fail before any packet.
  auto stream = block_on(ex, tcp_connect_with_opts(SocketAddrV4{{192, 0, 2, 1}, 9}, opts));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "invalid interface luid");
  EXPECT_EQ(testing::open_fd_count(), before);
}

TEST_F(Sockets, ListenerRebindsOverLingeringConnectionsButNeverShares) {
  std::uint16_t port = 0;
  {
    auto listener = tcp_listener_bind(ex, local4(0), ListenerOpts{});
    ASSERT_TRUE(listener);
    port = listener->local_addr()->port();
    auto client = testing::connect_local(port);
    auto accepted = block_on(ex, tcp_listener_accept(*listener));
    ASSERT_TRUE(accepted);
    // The server side closes first and so keeps the TIME_WAIT entry.
    accepted->stream.close();
    EXPECT_TRUE(client.closed_without_data());
  }
  // The old connection still holds the port in TIME_WAIT, where a plain bind on Linux would fail
  // with the address in use. The scope above has closed the old listener, so only that leftover is
  // in the way.
  auto again = tcp_listener_bind(ex, local4(port), ListenerOpts{});
  ASSERT_TRUE(again) << again.error().display();
  // again is still listening here: reuse has to cover lingering connections without letting two
  // live listeners have one port.
  auto second = tcp_listener_bind(ex, local4(port), ListenerOpts{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), base::IoErrorKind::AddrInUse);
}

TEST_F(Sockets, FastOpenConnectCarriesTheFirstWrite) {
  ZELMIO_SKIP_UNDER_WINE("TCP_FASTOPEN");
  ListenerOpts lopts;
  lopts.tcp.fast_open = true;
  auto listener = tcp_listener_bind(ex, local4(0), lopts);
  ASSERT_TRUE(listener) << listener.error().display();
  ConnectOpts opts;
  opts.tcp.fast_open = true;
  auto target = *listener->local_addr();
  // Connect, write and accept run in this order in one coroutine. With fast open the connect may
  // return before any SYN has gone out and leave it to the first write, so an accept placed before
  // the write could wait for a connection that never comes.
  auto got = block_on(ex, [](TcpListener& l, common::SocketAddr t, ConnectOpts o) -> base::Task<std::string> {
    auto stream = co_await tcp_connect_with_opts(t, o);
    if (!stream) co_return "connect: " + stream.error().display();
    // Without as_tuple a failed write throws, as does the read below; only connect and accept
    // failures come back as text.
    co_await boost::asio::async_write(*stream, boost::asio::buffer(std::string_view("hello")), boost::asio::use_awaitable);
    auto accepted = co_await tcp_listener_accept(l);
    if (!accepted) co_return "accept: " + accepted.error().display();
    std::string buf(5, '\0');
    co_await boost::asio::async_read(accepted->stream, boost::asio::buffer(buf), boost::asio::use_awaitable);
    co_return buf;
  }(*listener, target, opts));
  EXPECT_EQ(got, "hello");
}

// Connects a to a closed port and sends there: a connected socket is told of
// the ICMP port-unreachable on its next receive.
bool leave_refusal(UdpSocket& a, std::uint16_t port) {
  boost::system::error_code ec;
  // Connecting a UDP socket sends nothing. It fixes the peer, and from then on the socket takes
  // datagrams from that address alone.
  a.socket().connect(common::to_endpoint<boost::asio::ip::udp>(local4(port)), ec);
  if (ec) return false;
  a.socket().send(boost::asio::buffer(std::string_view("ping")), 0, ec);
  // Time for the ICMP answer to arrive, so that the refusal is already pending when the caller
  // receives.
  std::this_thread::sleep_for(100ms);
  // Reports only that the send went out; the refusal itself is not looked at, since reading it
  // would clear it.
  return !ec;
}

TEST_F(Sockets, UdpReceiveSkipsTheRefusalOfAnEarlierSend) {
  auto a = udp_listener_bind(ex, local4(0));
  ASSERT_TRUE(a);
  auto port = testing::closed_port();
  ASSERT_TRUE(leave_refusal(*a, port));
  // b must take the very port that refused: a is still connected to it and would not accept a
  // datagram from elsewhere.
  auto b = udp_listener_bind(ex, local4(port));
  ASSERT_TRUE(b) << b.error().display();
  auto a_addr = *a->local_addr();
  auto got = block_on(ex, [](UdpSocket& a, UdpSocket& b, common::SocketAddr to) -> base::Task<std::string> {
    (void)co_await b.send_to(base::as_bytes("pong"), to);
    std::array<std::uint8_t, 16> buf{};
    // The pending refusal comes up first; the receive has to pass over it and go on to the
    // datagram instead of returning the error.
    auto r = co_await a.recv_from(buf);
    if (!r) co_return "error: " + r.error().display();
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size));
  }(*a, *b, a_addr));
  EXPECT_EQ(got, "pong");
}

// Three states in turn on one socket: nothing queued, only a refusal queued, and a real datagram.
// The first two must look the same to the caller.
TEST_F(Sockets, UdpTryReceiveTakesOnlyWhatIsWaiting) {
  auto a = udp_listener_bind(ex, local4(0));
  ASSERT_TRUE(a);
  std::array<std::uint8_t, 16> buf{};
  auto empty = a->try_recv_from(buf);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), base::IoErrorKind::WouldBlock);
  // A refusal left by an earlier send is skipped, like nothing at all.
  auto port = testing::closed_port();
  ASSERT_TRUE(leave_refusal(*a, port));
  auto refused = a->try_recv_from(buf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::IoErrorKind::WouldBlock);
  // A waiting datagram comes with its sender.
  auto b = udp_listener_bind(ex, local4(port));
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_TRUE(b->try_send_to(base::as_bytes("pong"), *a->local_addr()));
  // try_recv_from does not wait, so the datagram needs a moment to cross loopback first.
  std::this_thread::sleep_for(50ms);
  auto got = a->try_recv_from(buf);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)), "pong");
  EXPECT_EQ(got->from, common::SocketAddr(local4(port)));
}

TEST_F(Sockets, UdpSocketsForPeersAreBoundUnlessThePeerIsLocal) {
  // The loopback interface is the one used for binding, as its index can be looked up on the
  // machine; zero would mean that none was found.
  auto lo = testing::loopback_interface();
  ASSERT_NE(lo, 0u);
  ConnectOpts opts;
  opts.interface_luid = lo;
  opts.local_ip = boost::asio::ip::make_address("127.0.0.1");
  auto local_peer = bind_udp_for_peer(ex, local4(53), opts);
  ASSERT_TRUE(local_peer) << local_peer.error().display();
  // The peer is on loopback, so the interface in opts is left out, while the local address is
  // still applied.
  EXPECT_EQ(testing::bound_interface(local_peer->socket().native_handle(), false), 0u);
  EXPECT_EQ(local_peer->local_addr()->to_string().substr(0, 10), "127.0.0.1:");

  // The same options with a peer outside loopback: now the interface must be bound. Nothing is
  // sent to that address.
  auto far_peer = bind_udp_for_peer(ex, SocketAddrV4{{192, 0, 2, 1}, 53}, opts);
  if (!far_peer && far_peer.error().kind() == base::IoErrorKind::PermissionDenied) {
    GTEST_SKIP() << "interface binding needs privileges here";
  }
  ASSERT_TRUE(far_peer) << far_peer.error().display();
  EXPECT_EQ(testing::bound_interface(far_peer->socket().native_handle(), false), lo);

  // Listeners take no ConnectOpts, so there is no interface they could be bound to.
  auto listener = udp_listener_bind(ex, local4(0));
  ASSERT_TRUE(listener);
  EXPECT_EQ(testing::bound_interface(listener->socket().native_handle(), false), 0u);
}

// Both ways of making a UDP socket, for a peer and as a listener, must forbid fragmentation.
TEST_F(Sockets, UdpSocketsNeverFragment) {
  ZELMIO_SKIP_UNDER_WINE("IP_MTU_DISCOVER");
  auto for_peer = bind_udp_for_peer(ex, local4(53), ConnectOpts{});
  ASSERT_TRUE(for_peer) << for_peer.error().display();
  EXPECT_EQ(testing::path_mtu_discovery_do(for_peer->socket().native_handle()), true);
  auto listener = udp_listener_bind(ex, local4(0));
  ASSERT_TRUE(listener) << listener.error().display();
  EXPECT_EQ(testing::path_mtu_discovery_do(listener->socket().native_handle()), true);
}

}  // namespace
}  // namespace zelmio::core::relay
