#include "core/inbound/http/relay_message.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/runtime.h"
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
};

// One response from an origin socket to a client socket through
// relay_message, as the proxy passes it: the head read first, then the
// relay; what the client side received, to the end of the stream.
std::string relay(base::Executor ex, const Case& c) {
  std::string received;
  boost::system::error_code ec;
  {
    testing::TcpServer origin([&](testing::Sock& s) {
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        s.send_text(c.sent[i]);
      }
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
        ex, [](std::uint16_t from, std::uint16_t to, bool head_only) -> base::Task<boost::system::error_code> {
          auto exec = co_await asio::this_coro::executor;
          asio::ip::tcp::socket in(exec), out(exec);
          auto loopback = asio::ip::make_address_v4("127.0.0.1");
          const asio::ip::tcp::endpoint origin_end(loopback, from), client_end(loopback, to);
          auto [e1] = co_await in.async_connect(origin_end, asio::as_tuple(asio::use_awaitable));
          auto [e2] = co_await out.async_connect(client_end, asio::as_tuple(asio::use_awaitable));
          if (e1 || e2) co_return e1 ? e1 : e2;
          out.set_option(asio::socket_base::send_buffer_size(16 * 1024));
          boost::beast::flat_buffer buffer;
          ResponseParser parser;
          if (head_only) parser.skip(true);
          auto [e3, n] = co_await bh::async_read_header(in, buffer, parser, asio::as_tuple(asio::use_awaitable));
          if (e3) co_return e3;
          std::vector<char> piece;
          auto ec = co_await relay_message(parser, in, buffer, out, head_only, piece,
                                           []() -> base::Task<boost::system::error_code> { co_return boost::system::error_code{}; });
          boost::system::error_code ignored;
          out.shutdown(asio::socket_base::shutdown_both, ignored);
          co_return ec;
        }(origin.port(), client.port(), c.head_only));
    // A short message is written before the receiving side has accepted
    // the connection; its server must take it before being stopped.
    for (int i = 0; i < 500 && client.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  }  // the servers' threads have ended: what the client side got is complete
  EXPECT_FALSE(ec) << c.name << ": " << ec.message();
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
  };
  for (const auto& c : cases) {
    auto got = relay(rt->executor(), c);
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(got.substr(0, end + 4), c.want_head) << c.name;
    auto body = got.substr(end + 4);
    if (c.chunked_out) {
      auto plain = unchunk(body);
      ASSERT_TRUE(plain) << c.name << ": " << body;
      EXPECT_EQ(*plain, c.want_body) << c.name;
    } else {
      EXPECT_EQ(body.size(), c.want_body.size()) << c.name;
      EXPECT_TRUE(body == c.want_body) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelmio::core::inbound::http
