// Origin connections of the HTTP forwarding pool through a Shadowsocks line
// (the independent loopback server of tests/fixtures/ss_server.py): an idle
// one is checked when it is taken, not watched, so what the far end did
// meanwhile must show there, whether it is still on the socket or already
// inside the line's decoder; one that stayed quiet is handed out on the
// taker's event loop and still carries bytes both ways.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/runtime.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/inbound/http/http_client.h"
#include "core/outbound/shadowsocks/config.h"
#include "tests/shadowsocks/ss_fixture.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace zelmio::core::inbound::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ss = core::outbound::shadowsocks;

const asio::execution_context& context_of(const base::Executor& ex) { return asio::query(ex, asio::execution::context); }

class LinePool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = tests::SsFixture::start({"--method", "aes-128-gcm", "--password", "line password"}, &why);
    ASSERT_TRUE(server) << why;
    auto config = ss::ss_server_config_new(common::SocketAddrV4{{127, 0, 0, 1}, server->port()}, "line password",
                                           *ss::ss_method_from_name("aes-128-gcm"));
    ASSERT_TRUE(config) << config.error();
    focus->store(std::make_shared<const engine::FocusedLine>(engine::FocusedLine{"line", std::move(*config)}));
  }

  static PoolKey key(std::uint16_t port) {
    return PoolKey{"http", common::Address(common::SocketAddrV4{{127, 0, 0, 1}, port})};
  }

  // A connection through the line to the origin at port, after one
  // exchange: "ping" out, and the first `take` bytes of the answer read
  // back a moment after the origin sent them, so that all it sent has come.
  HttpConnection exchanged(std::uint16_t port, std::size_t take, std::string* answer) {
    auto r = testing::block_on(
        ex,
        [](std::shared_ptr<const engine::AppContext> ctx, std::shared_ptr<engine::FocusOutboundSlot> focus, PoolKey k,
           std::size_t take) -> base::Task<base::Result<std::pair<HttpConnection, std::string>>> {
          auto c = co_await open_http_connection(ctx, *focus, k);
          if (!c) co_return std::unexpected(c.error());
          if (auto w = co_await base::write_all((*c)->stream, base::as_bytes("ping")); !w) {
            co_return std::unexpected(w.error());
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
          co_await pause.async_wait(asio::use_awaitable);
          std::string got(take, '\0');
          auto buf = std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
          if (auto rd = co_await base::read_exact((*c)->stream, buf); !rd) co_return std::unexpected(rd.error());
          co_return std::pair{std::move(*c), std::move(got)};
        }(ctx, focus, key(port), take),
        30s);
    EXPECT_TRUE(r) << r.error().display() << "\n" << server->transcript();
    if (!r) return nullptr;
    *answer = r->second;
    return r->first;
  }

  HttpConnection take(HttpClientPool& pool, const PoolKey& k, const base::Executor& loop) {
    return testing::block_on(loop, [](HttpClientPool& p, PoolKey k) -> base::Task<HttpConnection> {
      co_return co_await p.take_cached_connection(k);
    }(pool, k));
  }

  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::shared_ptr<const engine::AppContext> ctx = testing::engine_context(1);
  std::shared_ptr<engine::FocusOutboundSlot> focus = std::make_shared<engine::FocusOutboundSlot>();
  std::unique_ptr<tests::SsFixture> server;
};

// Each origin answers "pong" to the first four bytes, then does what its
// case says while the connection sits in the pool.
TEST_F(LinePool, WhatTheFarEndDidWhileIdleShowsWhenTaken) {
  struct Case {
    std::string name;
    std::function<void(testing::Sock&)> origin;
    std::size_t take;  // of the answer, before the connection goes back
    bool reused;
  };
  const Case cases[] = {
      {"stays quiet", [](testing::Sock& s) { s.recv_exact(4); s.send_text("pong"); s.recv_to_end(); }, 4, true},
      {"closes", [](testing::Sock& s) { s.recv_exact(4); s.send_text("pong"); s.shutdown_write(); s.recv_to_end(); },
       4, false},
      {"talks later", [](testing::Sock& s) {
         s.recv_exact(4);
         s.send_text("pong");
         std::this_thread::sleep_for(300ms);
         s.send_text("stray");
         s.recv_to_end();
       }, 4, false},
      // More than the exchange read, all of it taken in by the line's
      // decoder already: nothing is left on the socket to see.
      {"said more than was read", [](testing::Sock& s) { s.recv_exact(4); s.send_text("pongstray"); s.recv_to_end(); },
       4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpServer origin(c.origin);
    HttpClientPool pool(10s, ex);
    std::string answer;
    auto conn = exchanged(origin.port(), c.take, &answer);
    ASSERT_TRUE(conn);
    EXPECT_EQ(answer, "pong");
    ASSERT_NE(conn->stream.bare_socket(), nullptr) << "a plain line is checked, not watched";
    pool.put_back(key(origin.port()), conn);
    std::this_thread::sleep_for(600ms);
    auto taken = take(pool, key(origin.port()), ex);
    EXPECT_EQ(taken != nullptr, c.reused);
    EXPECT_EQ(conn->closed.load(), !c.reused);
  }
}

TEST_F(LinePool, ADecoderHoldingBytesIsNotIdle) {
  testing::TcpServer origin([](testing::Sock& s) {
    s.recv_exact(4);
    s.send_text("pongstray");
    s.recv_to_end();
  });
  std::string answer;
  auto conn = exchanged(origin.port(), 4, &answer);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->stream.holds_input());
  auto rest = testing::block_on(ex, [](HttpConnection c) -> base::Task<std::string> {
    std::string got(5, '\0');
    auto rd = co_await base::read_exact(c->stream, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
    co_return rd ? got : "failed";
  }(conn));
  EXPECT_EQ(rest, "stray");
  EXPECT_FALSE(conn->stream.holds_input());
}

// A quiet connection follows whoever takes it to that one's event loop,
// and the line still carries an exchange there, with the decoder and the
// nonces going on where they were, and its payload counted.
TEST_F(LinePool, ATakenLineConnectionMovesToTheTakersLoop) {
  testing::TcpServer origin([](testing::Sock& s) {
    while (auto b = s.recv_exact(4)) s.send_text(std::string(b->begin(), b->end()));
  });
  HttpClientPool pool(10s, ex);
  std::string answer;
  auto conn = exchanged(origin.port(), 4, &answer);
  ASSERT_TRUE(conn);
  EXPECT_EQ(answer, "ping");
  base::Executor other = base::next_loop(ex);
  while (&context_of(other) == &context_of(ex)) other = base::next_loop(ex);
  for (const auto& loop : {other, ex, other}) {
    pool.put_back(key(origin.port()), conn);
    auto echoed = testing::block_on(loop, [](HttpClientPool& p, PoolKey k, base::Executor loop) -> base::Task<std::string> {
      auto taken = co_await p.take_cached_connection(k);
      if (!taken) co_return "not taken";
      if (&context_of(taken->stream.bare_socket()->get_executor()) != &context_of(loop)) co_return "on another loop";
      if (auto w = co_await base::write_all(taken->stream, base::as_bytes("abcd")); !w) co_return w.error().display();
      std::string back(4, '\0');
      auto rd = co_await base::read_exact(taken->stream, std::span(reinterpret_cast<std::uint8_t*>(back.data()), 4));
      co_return rd ? back : rd.error().display();
    }(pool, key(origin.port()), loop));
    EXPECT_EQ(echoed, "abcd");
    EXPECT_FALSE(conn->closed);
  }
  // The line's payload is counted both ways, reads included, however the
  // socket was waited on.
  EXPECT_EQ(ctx->counters->load_tx(), 16u);
  EXPECT_EQ(ctx->counters->load_rx(), 16u);
}

}  // namespace
}  // namespace zelmio::core::inbound::http
