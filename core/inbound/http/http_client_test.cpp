/*
 * Checks the origin connection pool, the opening step and the refusal of a request against real
 * sockets on 127.0.0.1. The fixture holds a runtime, a context and a focused line, and its helpers
 * wrap coroutines in block_on so that a test body reads as sequential calls. Tests keep their own
 * handle to a connection, so they can compare it with what the pool gives out and read its closed
 * flag after the pool has dropped it. Ages run on the steady clock, hence the real sleeps between
 * put_back and take.
 */
#include "core/inbound/http/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/context/context.h"
#include "core/context/state.h"
#include "core/proxy/auto_proxy_stream.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace zelmio::core::inbound::http {
namespace {

using namespace std::chrono_literals;

class Pool : public ::testing::Test {
 protected:
  // Declared first because members are destroyed in reverse order: the runtime must outlive the
  // executor taken from it.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::shared_ptr<const engine::AppContext> ctx = testing::engine_context(2);
  std::shared_ptr<engine::FocusOutboundSlot> focus = focused();

  static std::shared_ptr<engine::FocusOutboundSlot> focused() {
    auto f = std::make_shared<engine::FocusOutboundSlot>();
    // open_http_connection refuses without a focused line, so one must be stored even though these
    // tests then reach their origin directly.
    f->store(std::make_shared<const engine::FocusedLine>(
        engine::FocusedLine{"t", *outbound::outbound_from_link("ss://aes-128-gcm:pw@127.0.0.1:1")}));
    return f;
  }

  PoolKey key(std::uint16_t port, std::string scheme = "http") {
    return PoolKey{std::move(scheme), common::Address(common::SocketAddrV4{{127, 0, 0, 1}, port})};
  }

  base::Result<HttpConnection> open(const PoolKey& k, std::shared_ptr<engine::FocusOutboundSlot> slot = nullptr) {
    // Null means the fixture's line; a slot that exists but is empty passes through unchanged and
    // leads to the "no outbound" refusal.
    if (!slot) slot = focus;
    // The lambda captures nothing: its parameters are copied into the coroutine frame, so the body
    // does not depend on the closure object.
    return testing::block_on(ex, [](std::shared_ptr<const engine::AppContext> c,
                                    std::shared_ptr<engine::FocusOutboundSlot> s,
                                    PoolKey k) -> base::Task<base::Result<HttpConnection>> {
      co_return co_await open_http_connection(c, *s, k);
    }(ctx, slot, k));
  }

  HttpConnection take(HttpClientPool& pool, const PoolKey& k) {
    return testing::block_on(ex, [](HttpClientPool& p, PoolKey k) -> base::Task<HttpConnection> {
      co_return co_await p.take_cached_connection(k);
    }(pool, k));
  }
};

// Holds each connection open until the client ends it.
void hold(testing::Sock& s) { s.recv_to_end(); }

TEST_F(Pool, IdleConnectionsAreTakenOldestFirstAndOnlyWhileYoung) {
  testing::TcpServer server(hold);
  HttpClientPool pool(300ms, ex);
  auto k = key(server.port());
  auto a = *open(k);
  auto b = *open(k);
  pool.put_back(k, a);
  pool.put_back(k, b);
  EXPECT_EQ(pool.idle_count(k), 2u);
  // Both takes must come within 300 ms of the returns above, or age would drop the connections.
  EXPECT_EQ(take(pool, k), a);
  EXPECT_EQ(take(pool, k), b);
  EXPECT_EQ(take(pool, k), nullptr);
  // Another origin's connections are never handed out for this one.
  pool.put_back(key(server.port(), "https"), a);
  EXPECT_EQ(take(pool, k), nullptr);
  // Past the lifetime a connection is dropped at the look-up, and a key not
  // used for that long goes with all its connections at the next return.
  pool.put_back(k, b);
  // 400 ms exceeds the 300 ms lifetime for both keys, so purge_locked in the next take removes
  // both origins before any idle entry is looked at.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(take(pool, k), nullptr);
  // The key is only a label to the pool: this connection leads to the server's port but is filed
  // under port 1.
  pool.put_back(key(1), *open(k));
  // idle_count does not purge by itself, so zero shows that an earlier call removed the origin.
  EXPECT_EQ(pool.idle_count(key(server.port(), "https")), 0u);
}

TEST_F(Pool, AConnectionTheOriginClosedIsNotReused) {
  testing::TcpServer server([](testing::Sock& s) { s.shutdown_write(); s.recv_to_end(); });
  testing::TcpServer talker([](testing::Sock& s) {
    std::this_thread::sleep_for(50ms);
    s.send_text("stray");
    s.recv_to_end();
  });
  // Ten seconds rules out age as the reason for a refusal below.
  HttpClientPool pool(10s, ex);
  for (auto port : {server.port(), talker.port()}) {
    auto k = key(port);
    auto c = *open(k);
    pool.put_back(k, c);
    // Leaves time for the end of stream, or for the stray text sent after 50 ms, to arrive before
    // the take looks.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(take(pool, k), nullptr) << port;
    EXPECT_TRUE(c->closed) << port;
  }
  // A connection that stays open survives its watch being stopped.
  testing::TcpServer quiet(hold);
  auto k = key(quiet.port());
  auto c = *open(k);
  pool.put_back(k, c);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(take(pool, k), c);
  EXPECT_FALSE(c->closed);
}

// A pooled connection follows the client that takes it to that client's
// event loop, and still carries bytes both ways there.
TEST_F(Pool, ATakenConnectionMovesToTheTakersLoop) {
  testing::TcpServer server(testing::echo);
  HttpClientPool pool(10s, ex);
  auto k = key(server.port());
  auto c = *open(k);
  auto& first = boost::asio::query(ex, boost::asio::execution::context);
  base::Executor other = base::next_loop(ex);
  while (&boost::asio::query(other, boost::asio::execution::context) == &first) other = base::next_loop(ex);
  // The first pass leaves the socket on the other loop, the second brings it back using the
  // remembered socket_protocol, and the third finds it already in place and moves nothing.
  for (const auto& loop : {other, ex, ex}) {
    pool.put_back(k, c);
    auto echoed = testing::block_on(loop, [](HttpClientPool& p, PoolKey k, base::Executor loop) -> base::Task<std::string> {
      auto taken = co_await p.take_cached_connection(k);
      if (!taken) co_return "not taken";
      auto* socket = taken->stream.direct_socket();
      if (&boost::asio::query(socket->get_executor(), boost::asio::execution::context) !=
          &boost::asio::query(loop, boost::asio::execution::context)) {
        co_return "on another loop";
      }
      std::string back(4, '\0');
      auto [we, wn] = co_await boost::asio::async_write(*socket, boost::asio::buffer(std::string_view("ping")),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [re, rn] = co_await boost::asio::async_read(*socket, boost::asio::buffer(back),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return we || re ? "failed" : back;
    }(pool, k, loop));
    EXPECT_EQ(echoed, "ping");
    EXPECT_FALSE(c->closed);
  }
}

TEST_F(Pool, OpeningRefusesWhatItCannotServe) {
  testing::TcpServer server(hold);
  // Accepts and closes: no TLS server behind it.
  testing::TcpServer closer([](testing::Sock&) {});
  struct Case {
    PoolKey key;
    bool focused;
    base::IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {key(server.port(), "ftp"), true, base::IoErrorKind::InvalidInput, "invalid scheme"},
      {key(server.port()), false, base::IoErrorKind::Other, "no outbound"},
      {key(testing::closed_port()), true, base::IoErrorKind::ConnectionRefused, ""},
      {key(closer.port(), "https"), true, base::IoErrorKind::UnexpectedEof, "tls handshake eof"},
  };
  for (const auto& c : cases) {
    auto r = open(c.key, c.focused ? focus : std::make_shared<engine::FocusOutboundSlot>());
    ASSERT_FALSE(r) << c.key.scheme;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // An empty text means that only the kind is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST_F(Pool, ABusyOrClosedConnectionRefusesARequest) {
  testing::TcpServer server(hold);
  auto c = *open(key(server.port()));
  for (int i = 0; i < 2; ++i) {
    // Exactly one flag is set per pass: busy on the first, closed on the second.
    c->busy = i == 0;
    c->closed = i == 1;
    auto r = testing::block_on(
        ex, [](HttpConnection c, PoolKey k) -> base::Task<std::expected<ForwardedResponse, HttpClientError>> {
          // A blank parser and an unopened socket suffice, since the refusal comes before the
          // request is touched.
          RequestParser parser;
          relay::TcpStream client(co_await boost::asio::this_coro::executor);
          boost::beast::flat_buffer buffer;
          ClientRequest request{parser, client, buffer};
          co_return co_await send_on_connection(std::move(k), std::move(c), request);
        }(c, key(server.port())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HttpClientError::Kind::Http);
    EXPECT_EQ(r.error().display(), "connection was not ready");
  }
}

}  // namespace
}  // namespace zelmio::core::inbound::http
