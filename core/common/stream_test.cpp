/*
 * Tests the TCP transport over real loopback sockets, and the stream helpers and AnyStream over a
 * scripted in-memory stream. Each test drives its coroutines with testing::run, which gives every
 * call an io_context of its own, so sockets are created and used inside one coroutine. Scripted
 * streams have no such tie and can serve several runs in a row, with the shared Script showing
 * afterwards what reached the stream.
 */
#include "core/common/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/testing/scripted_stream.h"

namespace zelmio::core::common {
namespace {

using base::read_exact;
using base::write_all;

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Script;
using testing::ScriptedStream;

// The result is a view. The literals passed here last for the whole program, so a coroutine may
// keep it across suspensions.
base::ByteView bytes_of(std::string_view s) { return base::as_bytes(s); }

// A connected loopback pair: our transport and the raw peer socket.
base::Task<std::pair<TcpTransport, tcp::socket>> loopback_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which local_endpoint then reports to the client.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  // The connect can finish before accept is called because the listening socket queues the
  // connection, so the two steps can run one after the other in a single coroutine.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto peer = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair<TcpTransport, tcp::socket>(TcpTransport(std::move(client)), std::move(peer));
}

TEST(TcpTransport, HalfCloseEndsPeerReadsWhileOursGoOn) {
  auto result = testing::run([]() -> base::Task<std::string> {
    auto [ours, peer] = co_await loopback_pair();
    auto sent = co_await write_all(ours, bytes_of("request"));
    EXPECT_TRUE(sent.has_value());
    EXPECT_TRUE((co_await ours.shutdown_write()).has_value());

    // The peer reads our bytes, then the end, and can still answer.
    std::string got(64, '\0');
    // The buffer is larger than the 7 bytes of the request, so async_read goes on until our
    // half-close arrives and then reports eof with n = 7. as_tuple hands that eof back as a value
    // instead of throwing it.
    auto [ec, n] = co_await asio::async_read(peer, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    got.resize(n);
    co_await asio::async_write(peer, asio::buffer(std::string_view("answer")), asio::use_awaitable);
    peer.close();

    std::array<std::uint8_t, 6> answer;
    EXPECT_TRUE((co_await read_exact(ours, answer)).has_value());
    std::array<std::uint8_t, 8> more;
    // The buffer must not be empty: read_some returns 0 for an empty one without asking the
    // socket, which would look the same as the end.
    auto end = co_await ours.read_some(more);
    EXPECT_TRUE(end.has_value() && *end == 0) << "the peer's close reads as the end of the stream";
    co_return got + "|" + std::string(base::as_text(answer));
  }());
  EXPECT_EQ(result, "request|answer");
}

TEST(TcpTransport, ShutdownOfAClosedOrUnconnectedSocketSucceeds) {
  auto ok = testing::run([]() -> base::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    // A socket that was never opened makes shutdown_write return before it touches the socket.
    TcpTransport never_opened{tcp::socket(ex)};
    bool a = (co_await never_opened.shutdown_write()).has_value();

    tcp::socket unconnected(ex);
    // Open but without a peer, the socket gets past the is_open check, and the system's
    // not_connected error is the one counted as success.
    unconnected.open(tcp::v4());
    TcpTransport open_only{std::move(unconnected)};
    bool b = (co_await open_only.shutdown_write()).has_value();

    auto [ours, peer] = co_await loopback_pair();
    ours.close();
    bool c = (co_await ours.shutdown_write()).has_value();
    co_return a && b && c;
  }());
  EXPECT_TRUE(ok);
}

TEST(TcpTransport, CloseEndsAPendingRead) {
  auto err = testing::run([]() -> base::Task<std::optional<base::IoError>> {
    auto [ours, peer] = co_await loopback_pair();
    auto ex = co_await asio::this_coro::executor;
    // The delay lets the read below start waiting first. The peer stays open and silent, so the
    // close from the timer is what ends the wait.
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    auto* transport = &ours;
    t.async_wait([transport](boost::system::error_code) { transport->close(); });
    std::array<std::uint8_t, 4> buf;
    auto r = co_await ours.read_some(buf);
    if (r) co_return std::nullopt;
    co_return r.error();
  }());
  ASSERT_TRUE(err.has_value()) << "a read on a closed socket must fail, not report the end";
}

TEST(StreamHelpers, WriteAllTurnsAZeroWriteIntoTheGivenKind) {
  auto script = std::make_shared<Script>();
  // Each write now reports 0 bytes taken, so write_all must give up with an error instead of
  // looping.
  script->max_write = 0;
  ScriptedStream s(script);
  auto relay = testing::run(write_all(s, bytes_of("x")));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().kind(), base::IoErrorKind::WriteZero);
  EXPECT_EQ(relay.error().text(), "write zero byte into writer");
  // Without an argument the kind was WriteZero; a caller may pass another one for the same
  // failure.
  auto layer = testing::run(write_all(s, bytes_of("x"), base::IoErrorKind::UnexpectedEof));
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().kind(), base::IoErrorKind::UnexpectedEof);
}

TEST(StreamHelpers, ReadExactAcrossSegmentsAndEarlyEnd) {
  auto script = std::make_shared<Script>();
  script->add_read(bytes_of("ab"));
  script->add_read(bytes_of("cde"));
  ScriptedStream s(script);
  std::array<std::uint8_t, 4> four;
  // Four bytes need both entries: "ab", then "cd" from the front of "cde", which leaves "e" in the
  // script.
  ASSERT_TRUE(testing::run(read_exact(s, four)).has_value());
  EXPECT_EQ(base::as_text(four), "abcd");
  // One byte is left and then the script is empty, so the end comes after 1 of 4 bytes and is an
  // error rather than a short count.
  auto short_read = testing::run(read_exact(s, four));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), base::IoErrorKind::UnexpectedEof);
}

TEST(AnyStream, ForwardsEveryOperationToTheHeldStream) {
  auto script = std::make_shared<Script>();
  script->add_read(bytes_of("in"));
  AnyStream any{ScriptedStream(script)};
  // get matches the exact held type, so asking for any other stream type gives null.
  ASSERT_NE(any.get<ScriptedStream>(), nullptr);
  EXPECT_EQ(any.get<TcpTransport>(), nullptr);
  std::array<std::uint8_t, 8> buf;
  auto n = testing::run(any.read_some(buf));
  ASSERT_TRUE(n && *n == 2);
  EXPECT_TRUE(testing::run(write_all(any, bytes_of("out"))).has_value());
  EXPECT_TRUE(testing::run(any.shutdown_write()).has_value());
  any.close();
  // The stream was moved into any, but the test still holds the Script and can check the calls
  // there.
  EXPECT_EQ(base::as_text(script->written), "out");
  EXPECT_EQ(script->shutdowns, 1);
  EXPECT_TRUE(script->closed);
}

// A stream that keeps written bytes until it is flushed, as a TLS layer does.
class HoldingStream {
 public:
  explicit HoldingStream(ScriptedStream s) : s_(std::move(s)) {}
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) { return s_.read_some(b); }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> d) { return s_.write_some(d); }
  // AnyStream recognises a flush by this exact return type. With a different one, holds_back would
  // be false and AnyStream's flush would do nothing.
  base::Task<base::VoidResult> flush() {
    ++flushes;
    co_return base::VoidResult{};
  }
  base::Task<base::VoidResult> shutdown_write() { return s_.shutdown_write(); }
  void close() { s_.close(); }
  int flushes = 0;

 private:
  ScriptedStream s_;
};

// The relay asks the client socket whether more is coming only for a
// stream that can hold bytes back, so the answer must follow the held type.
TEST(AnyStream, HoldsBackOnlyWhenTheHeldStreamCanBeFlushed) {
  auto script = std::make_shared<Script>();
  // An AnyStream without a stream answers false instead of dereferencing null.
  EXPECT_FALSE(AnyStream{}.holds_back());
  EXPECT_FALSE(AnyStream{ScriptedStream(script)}.holds_back());
  AnyStream holding{HoldingStream(ScriptedStream(script))};
  EXPECT_TRUE(holding.holds_back());
  EXPECT_TRUE(testing::run(holding.flush()).has_value());
  // The counter lives in the moved stream, so it is read through get. One flush on the wrapper
  // must reach it exactly once.
  EXPECT_EQ(holding.get<HoldingStream>()->flushes, 1);
}

}  // namespace
}  // namespace zelmio::core::common
