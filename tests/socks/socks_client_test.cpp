/*
 * Drives the SOCKS5 client handshake over real loopback connections, first against this project's
 * own inbound, then against an upstream that plays back scripted bytes. Both tests go through the
 * fixture's exchange, which folds a refused handshake, a failed read and the payload into one
 * string, so each expectation is a plain text comparison. The client runs as a coroutine on the
 * fixture's runtime while the test thread blocks, and the blocking peers run on threads of their
 * own.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/outbound/socks/client.h"
#include "core/inbound/socks/server.h"
#include "core/outbound/links.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace zelmio::core::outbound::socks {

namespace {

using namespace common::socks;
using inbound::socks::socks_inbound_run;
using inbound::socks::SocksInbound;
using inbound::socks::UserTable;
using inbound::NetworkMode;

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Sock;

std::shared_ptr<const engine::AppContext> direct_context() {
  return testing::engine_context_with_localhost(2);
}

class Socks5Client : public ::testing::Test {
 protected:
  // Declared before ex, because members initialise in order and ex is taken from it.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();

  // Runs the exchange against the server on port and, when it succeeds,
  // sends "ping" and reports what comes back.
  std::string exchange(std::uint16_t port, common::Address target) {
    // The lambda captures nothing: its arguments are held in the coroutine frame, so the coroutine
    // doesn't depend on the lambda object staying alive.
    return testing::block_on(ex, [](std::shared_ptr<const engine::AppContext> ctx, std::uint16_t port,
                                    common::Address target) -> base::Task<std::string> {
      common::Address server(common::SocketAddrV4{{127, 0, 0, 1}, port});
      auto s = co_await socks5_client_connect(ctx, std::move(server), std::move(target));
      if (!s) co_return "error: " + s.error().display();
      co_await boost::asio::async_write(*s, boost::asio::buffer(std::string_view("ping")), boost::asio::use_awaitable);
      std::string buf(4, '\0');
      // as_tuple hands a short read back as a value, giving "read: ..." text; a failure of the
      // write above throws instead and comes out of block_on.
      auto [ec, n] = co_await boost::asio::async_read(*s, boost::asio::buffer(buf),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return ec ? "read: " + ec.message() : buf;
    }(direct_context(), port, std::move(target)));
  }
};

TEST_F(Socks5Client, ConnectsThroughOurOwnInbound) {
  testing::TcpServer echo(testing::echo);
  auto listener = relay::tcp_listener_bind(ex, common::SocketAddrV4{{127, 0, 0, 1}, 0}, relay::ListenerOpts{});
  // Port 0 let the system choose, so the real port is read before the listener is moved away.
  auto port = listener->local_addr()->port();
  SocksInbound in;
  in.listener.emplace(std::move(*listener));
  in.context = direct_context();
  in.focus = std::make_shared<engine::FocusOutboundSlot>();
  in.focus->store(std::make_shared<const engine::FocusedLine>(
      engine::FocusedLine{"l", *outbound::outbound_from_link("ss://aes-128-gcm:pw@127.0.0.1:1")}));
  in.users = std::make_shared<const UserTable>();
  in.mode = NetworkMode::Tcp;
  auto task = base::spawn(ex, socks_inbound_run(std::move(in)));
  EXPECT_EQ(exchange(port, common::SocketAddrV4{{127, 0, 0, 1}, echo.port()}), "ping");
  EXPECT_EQ(exchange(port, common::DomainName{"localhost", echo.port()}), "ping");
  // The client does reach the inbound here, so this refusal can only have come back in the SOCKS
  // reply.
  EXPECT_EQ(exchange(port, common::SocketAddrV4{{127, 0, 0, 1}, testing::closed_port()}),
            "error: Connection refused");
  task.abort();
}

TEST_F(Socks5Client, UpstreamAnswersBecomeErrors) {
  struct Case {
    const char* name;
    // The first two bytes answer the greeting, the rest the request. In "success", 03 04 686f7374
    // is a four-byte name, "host", 0050 is port 80 and 706f6e67 is "pong".
    std::string answer;  // hex the upstream sends after reading greeting and request
    std::string result;
  };
  const Case cases[] = {
      {"other method", "0502", "error: socks5 server selected unsupported authentication method 0x2"},
      {"wrong version", "0400", "error: unsupported socks version 0x4"},
      {"refused", "0500" "05050001000000000000", "error: Connection refused"},
      {"other code", "0500" "050a0001000000000000", "error: Other reply (10)"},
      {"reply version", "0500" "04000001000000000000", "error: unsupported socks version 0x4"},
      {"cut reply", "0500" "050000017f", "error: early eof"},
      // A bound address given as a name is read and dropped; payload follows.
      {"success", "0500" "0500000304686f7374" "0050" "706f6e67", "pong"},
  };
  for (const auto& c : cases) {
    std::string answer = c.answer;
    testing::TcpServer upstream([answer](Sock& s) {
      auto greeting = s.recv_exact(3);
      if (!greeting || base::hex_encode(*greeting) != "050100") return;
      auto a = *base::hex_decode(answer);
      // Four hex digits are two bytes: the script ends at the method answer, so no request is
      // awaited.
      if (answer.size() == 4) {
        s.send_all(a);
        s.shutdown_write();
        s.recv_to_end();
        return;
      }
      s.send_all(Bytes(a.begin(), a.begin() + 2));
      auto request = s.recv_exact(10);
      if (!request || base::hex_encode(*request) != "050100010a0000010050") return;
      s.send_all(Bytes(a.begin() + 2, a.end()));
      // Ending only the write side lets "cut reply" show up as an early end. Reading on until the
      // client closes takes in its "ping", since closing with unread input could reset the
      // connection and lose the answer.
      s.shutdown_write();
      s.recv_to_end();
    });
    EXPECT_EQ(exchange(upstream.port(), common::SocketAddrV4{{10, 0, 0, 1}, 80}), c.result) << c.name;
  }
}

}  // namespace
}  // namespace zelmio::core::outbound::socks
