#include "core/inbound/http/relay_message.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/runtime.h"
#include "core/common/stream.h"
#include "core/inbound/http/http_client.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"

namespace zelmio::core::inbound::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bh = boost::beast::http;

// The body of a chunked message: the chunks' data joined, or nothing when
// the framing is broken or has no last chunk.
std::optional<std::string> unchunk(std::string_view s) {
  std::string out;
  for (;;) {
    auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    s.remove_prefix(eol + 2);
    if (size == 0) return s == "\r\n" ? std::optional(out) : std::nullopt;
    if (s.size() < size + 2 || s.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(s.substr(0, size));
    s.remove_prefix(size + 2);
  }
}

struct Case {
  std::string name;
  std::vector<std::string> sent;  // the origin's writes, a moment apart
  bool head_only = false;
  std::chrono::milliseconds reader_delay{0};  // before the receiving side reads at all
  std::string want_head;
  std::string want_body;
  bool chunked_out = false;
  bool origin_closes = false;  // the origin ends its stream after its writes
  // The relay's error, where the message cannot be passed whole.
  boost::system::error_code want_error{};
};

// Which side of the relay is one of our own streams (a TCP transport driven
// by direct calls) rather than a socket driven by Beast.
enum class Sides { Sockets, OwnIn, OwnOut };

// Reads the head, then relays the message, with `in` and `out` as the sides
// say.
base::Task<boost::system::error_code> pass(asio::ip::tcp::socket in, asio::ip::tcp::socket out, bool head_only,
                                           Sides sides) {
  boost::beast::flat_buffer buffer;
  ResponseParser parser;
  if (head_only) parser.skip(true);
  std::vector<char> piece;
  base::Bytes gather;
  auto no_flush = []() -> base::Task<boost::system::error_code> { co_return boost::system::error_code{}; };
  boost::system::error_code ec;
  if (sides == Sides::OwnIn) {
    common::TcpTransport origin(std::move(in));
    OwnStream<common::TcpTransport> own{origin, gather};
    ec = co_await detail::read_header(own, buffer, parser);
    if (!ec) ec = co_await relay_message(parser, own, buffer, out, head_only, piece, no_flush);
  } else {
    ec = co_await detail::read_header(in, buffer, parser);
    if (ec) co_return ec;
    if (sides == Sides::OwnOut) {
      common::TcpTransport client(std::move(out));
      OwnStream<common::TcpTransport> own{client, gather};
      ec = co_await relay_message(parser, in, buffer, own, head_only, piece, no_flush);
      co_return ec;
    }
    ec = co_await relay_message(parser, in, buffer, out, head_only, piece, no_flush);
  }
  co_return ec;
}

// One response from an origin socket to a client socket through
// relay_message, as the proxy passes it: the head read first, then the
// relay; what the client side received, to the end of the stream.
std::string relay(base::Executor ex, const Case& c, Sides sides) {
  std::string received;
  boost::system::error_code ec;
  {
    testing::TcpServer origin([&](testing::Sock& s) {
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        s.send_text(c.sent[i]);
      }
      if (c.origin_closes) return;
      s.recv_to_end();
    });
    testing::TcpServer client([&](testing::Sock& s) {
      // Small socket buffers on both ends, so that a large body fills them.
      int small = 16 * 1024;
      ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::this_thread::sleep_for(c.reader_delay);
      auto b = s.recv_to_end();
      received.assign(b.begin(), b.end());
    });
    ec = testing::block_on(
        ex, [](std::uint16_t from, std::uint16_t to, bool head_only, Sides sides) -> base::Task<boost::system::error_code> {
          auto exec = co_await asio::this_coro::executor;
          asio::ip::tcp::socket in(exec), out(exec);
          auto loopback = asio::ip::make_address_v4("127.0.0.1");
          const asio::ip::tcp::endpoint origin_end(loopback, from), client_end(loopback, to);
          auto [e1] = co_await in.async_connect(origin_end, asio::as_tuple(asio::use_awaitable));
          auto [e2] = co_await out.async_connect(client_end, asio::as_tuple(asio::use_awaitable));
          if (e1 || e2) co_return e1 ? e1 : e2;
          out.set_option(asio::socket_base::send_buffer_size(16 * 1024));
          // Whichever side the relay owns, the client sees the end of the
          // stream once it is over.
          int client_fd = ::dup(out.native_handle());
          auto ec = co_await pass(std::move(in), std::move(out), head_only, sides);
          ::shutdown(client_fd, SHUT_RDWR);
          ::close(client_fd);
          co_return ec;
        }(origin.port(), client.port(), c.head_only, sides));
    // A short message is written before the receiving side has accepted
    // the connection; its server must take it before being stopped.
    for (int i = 0; i < 500 && client.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  }  // the servers' threads have ended: what the client side got is complete
  EXPECT_EQ(ec, c.want_error) << c.name << ": " << ec.message();
  return received;
}

TEST(RelayMessage, PassesEveryMessageWhole) {
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{1, 2, 1000ms}));
  std::string big(4 * 1024 * 1024 + 7, '\0');
  std::mt19937 rng(7);
  for (auto& ch : big) ch = static_cast<char>(rng());
  const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  const Case cases[] = {
      // Head and body in one read: nothing left to wait for.
      {"in one piece", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, 0ms,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello"},
      // Part of the body behind the head, the rest a moment later.
      {"body in two reads", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", " world"}, false, 0ms,
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello world"},
      // Far more than a socket takes at once, to a side that does not read
      // yet: the write that does not wait stops part way and the waiting
      // one must go on from exactly there.
      {"large body to a slow reader", {big_head + big}, false, 300ms, big_head, big},
      // Chunks are framed anew on the way out.
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"},
       false, 0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "hello world", true},
      // The last chunk in a read of its own, after the data, or cut in two:
      // it ends the body once, whatever read it comes in.
      {"last chunk read alone", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n",
                                 "0\r\n\r\n"},
       false, 0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "hello", true},
      {"last chunk cut in two", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
                                 "\r\n"},
       false, 0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "hello", true},
      {"chunk size read alone", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", "hello\r\n0\r\n\r\n"},
       false, 0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "hello", true},
      {"whole chunked body behind the head", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       false, 0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "hello", true},
      {"last chunk after the head alone", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"},
       false, 0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "hello", true},
      // A response to HEAD: its length names a body that never comes.
      {"head only", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, true, 0ms,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", ""},
      // No length: the body ends with the origin's stream, in a later read.
      {"body to the end of the stream", {"HTTP/1.0 200 OK\r\n\r\nhello", " world"}, false, 0ms,
       "HTTP/1.0 200 OK\r\n\r\n", "hello world", false, true},
      // A stream that ends inside the body: the message is cut short, and
      // what came of it has gone on.
      {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello"}, false, 0ms,
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello", false, true, bh::error::partial_message},
  };
  for (auto sides : {Sides::Sockets, Sides::OwnIn, Sides::OwnOut}) {
    for (const auto& c : cases) {
      const auto name = c.name + (sides == Sides::OwnIn ? " (own stream in)" : sides == Sides::OwnOut ? " (own stream out)" : "");
      auto got = relay(rt->executor(), c, sides);
      auto end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << name;
      EXPECT_EQ(got.substr(0, end + 4), c.want_head) << name;
      auto body = got.substr(end + 4);
      if (c.chunked_out) {
        auto plain = unchunk(body);
        ASSERT_TRUE(plain) << name << ": " << body;
        EXPECT_EQ(*plain, c.want_body) << name;
      } else {
        EXPECT_EQ(body.size(), c.want_body.size()) << name;
        EXPECT_TRUE(body == c.want_body) << name;
      }
    }
  }
}

// A head read from one of our streams ends as Beast's does when the stream
// ends: nothing at all is end_of_stream, half a head a partial message.
TEST(RelayMessage, AHeadFromOurStreamEndsAsBeastSays) {
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{1, 2, 1000ms}));
  const std::pair<std::string, boost::system::error_code> cases[] = {
      {"", bh::error::end_of_stream},
      {"HTTP/1.1 200 OK\r\nContent-Le", bh::error::partial_message},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {}},
  };
  for (const auto& [sent, want] : cases) {
    testing::TcpServer origin([&](testing::Sock& s) { s.send_text(sent); });
    auto ec = testing::block_on(rt->executor(), [](std::uint16_t port) -> base::Task<boost::system::error_code> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      const asio::ip::tcp::endpoint end(asio::ip::make_address_v4("127.0.0.1"), port);
      auto [e] = co_await s.async_connect(end, asio::as_tuple(asio::use_awaitable));
      if (e) co_return e;
      common::TcpTransport origin(std::move(s));
      base::Bytes gather;
      OwnStream<common::TcpTransport> own{origin, gather};
      boost::beast::flat_buffer buffer;
      ResponseParser parser;
      co_return co_await detail::read_header(own, buffer, parser);
    }(origin.port()));
    EXPECT_EQ(ec, want) << sent;
  }
}

}  // namespace
}  // namespace zelmio::core::inbound::http
