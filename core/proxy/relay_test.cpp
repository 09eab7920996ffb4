#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/context/timings.h"
#include "core/proxy/memory_trim.h"
#include "core/proxy/relay.h"
#include "core/relay/tcp.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"

namespace zelmio::core::proxy {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using outbound::ProxyStream;
using outbound::ProxyStreamKind;
using outbound::shadowsocks::ShadowsocksMethod;
using testing::Sock;

// What the relay did to an outbound stream.
struct Record {
  std::mutex mu;
  std::vector<std::size_t> writes;  // sizes of the writes, empty ones included
  std::vector<std::size_t> reads;   // room each read offered
  int flushes = 0;
  int shutdowns = 0;
  std::size_t written() {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (auto w : writes) n += w;
    return n;
  }
};

// An outbound form over a plain TCP connection that records every call;
// with zero_writes it takes no bytes.
class RecordingStream {
 public:
  RecordingStream(relay::TcpStream s, std::shared_ptr<Record> r, bool zero_writes)
      : s_(std::move(s)), r_(std::move(r)), zero_(zero_writes) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) {
    {
      std::lock_guard l(r_->mu);
      r_->reads.push_back(b.size());
    }
    return s_.read_some(b);
  }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> d) {
    if (zero_) co_return std::size_t{0};
    {
      std::lock_guard l(r_->mu);
      r_->writes.push_back(d.size());
    }
    co_return co_await s_.write_some(d);
  }
  base::Task<base::VoidResult> flush() {
    std::lock_guard l(r_->mu);
    ++r_->flushes;
    co_return base::VoidResult{};
  }
  base::Task<base::VoidResult> shutdown_write() {
    {
      std::lock_guard l(r_->mu);
      ++r_->shutdowns;
    }
    co_return co_await s_.shutdown_write();
  }
  void close() { s_.close(); }

 private:
  common::TcpTransport s_;
  std::shared_ptr<Record> r_;
  bool zero_;
};

enum class Outbound { Direct, Recording, ZeroWrites };

// One relayed connection: a listener for the test's client, and the
// outbound opened to the test's server when the client arrives.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { engine::set_engine_timings(engine::EngineTimings{}.scaled(0.1)); }
  void TearDown() override { engine::set_engine_timings(engine::EngineTimings{}); }

  // Starts the relay task; the client connects to the returned port.
  std::uint16_t start(std::uint16_t server_port, Outbound kind) {
    auto l = relay::tcp_listener_bind(ex, common::SocketAddrV4{{127, 0, 0, 1}, 0}, relay::ListenerOpts{});
    listener = std::make_unique<relay::TcpListener>(std::move(*l));
    task = base::spawn(ex, run(listener.get(), server_port, kind, record, counters));
    return listener->local_addr()->port();
  }
  // The relay's result text ("ok" or the error).
  std::string result() {
    return testing::block_on(ex, [](base::JoinHandle<std::string> h) -> base::Task<std::string> {
      auto r = co_await h.join();
      co_return r ? *r : r.error().display();
    }(task));
  }

  static base::Task<std::string> run(relay::TcpListener* l, std::uint16_t port, Outbound kind,
                                     std::shared_ptr<Record> rec, std::shared_ptr<outbound::TrafficCounters> c) {
    auto client = co_await relay::tcp_listener_accept(*l);
    if (!client) co_return "accept: " + client.error().display();
    common::TcpTransport client_stream(std::move(client->stream));
    common::SocketAddr server(common::SocketAddrV4{{127, 0, 0, 1}, port});
    relay::ConnectOpts opts;
    auto out = co_await relay::tcp_connect_with_opts(server, opts);
    if (!out) co_return "connect: " + out.error().display();
    if (kind == Outbound::Direct) {
      AutoProxyStream stream(common::TcpTransport(std::move(*out)));
      auto r = co_await socks_establish_tunnel(client_stream, stream);
      co_return r ? "ok" : r.error().display();
    }
    RecordingStream recording(std::move(*out), rec, kind == Outbound::ZeroWrites);
    ProxyStream ps(ProxyStreamKind::Socks5, common::AnyStream(std::move(recording)), common::SocketAddrV4{});
    AutoProxyStream::Proxied proxied{std::move(ps), c};
    AutoProxyStream stream(std::move(proxied));
    if (kind == Outbound::ZeroWrites) {
      auto r = co_await copy_bidirectional_counted(stream, client_stream, copy_buffer_new(4096), copy_buffer_new(4096));
      co_return r ? "ok" : r.error().display() + "|" + std::to_string(static_cast<int>(r.error().kind()));
    }
    auto r = co_await socks_establish_tunnel(client_stream, stream);
    co_return r ? "ok" : r.error().display();
  }

  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::unique_ptr<relay::TcpListener> listener;
  base::JoinHandle<std::string> task;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<outbound::TrafficCounters> counters = std::make_shared<outbound::TrafficCounters>();
};

// Reads the whole request, then answers and closes: only a relay that
// passes the client's half-close on lets it answer at all.
void answer_after_end(Sock& s) {
  auto req = s.recv_to_end();
  s.send_text("got:" + testing::text_of(req));
}

TEST_F(RelayFixture, HalfCloseReachesTheServerAndItsAnswerStillArrives) {
  for (auto kind : {Outbound::Direct, Outbound::Recording}) {
    testing::TcpServer server(answer_after_end);
    auto client = testing::connect_local(start(server.port(), kind));
    ASSERT_TRUE(client.send_text("question"));
    client.shutdown_write();
    EXPECT_EQ(testing::text_of(client.recv_to_end()), "got:question");
    EXPECT_EQ(result(), "ok");
  }
  // The direct pass counted nothing; the outbound one counted its payload.
  EXPECT_EQ(counters->load_tx(), 8u);
  EXPECT_EQ(counters->load_rx(), 12u);
  EXPECT_EQ(record->shutdowns, 1);
}

TEST_F(RelayFixture, OutboundCountsEveryPayloadByteBothWays) {
  testing::TcpServer server(testing::echo);
  auto client = testing::connect_local(start(server.port(), Outbound::Recording));
  testing::Bytes data(300'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::thread writer([&] {
    client.send_all(data);
    client.shutdown_write();
  });
  auto back = client.recv_to_end();
  writer.join();
  EXPECT_EQ(back, data);
  EXPECT_EQ(result(), "ok");
  EXPECT_EQ(counters->load_tx(), data.size());
  EXPECT_EQ(counters->load_rx(), data.size());
  // Every write of the outbound was at most the 4096 bytes of its buffer.
  std::lock_guard l(record->mu);
  for (auto w : record->writes) EXPECT_LE(w, 4096u);
}

TEST_F(RelayFixture, FullBufferOnlyWhileDataFlows) {
  testing::TcpServer server(testing::echo);
  auto client = testing::connect_local(start(server.port(), Outbound::Recording));
  auto reads = [&] {
    std::lock_guard l(record->mu);
    return record->reads;
  };
  auto exchange = [&](const testing::Bytes& data) {
    std::thread writer([&] { client.send_all(data); });
    auto back = client.recv_exact(data.size());
    writer.join();
    return back == data;
  };
  // Quiet at first: the reads from the line offer only the small buffer.
  ASSERT_TRUE(exchange(testing::bytes_of("hello")));
  for (auto r : reads()) EXPECT_EQ(r, kSmallCopyBuffer);
  // Bulk: reads offer the full 4096 bytes of the outbound's buffer.
  ASSERT_TRUE(exchange(testing::Bytes(200'000, 0x42)));
  auto bulk = reads();
  EXPECT_NE(std::find(bulk.begin(), bulk.end(), 4096u), bulk.end());
  // Quiet again: once a read fits the small buffer, the full one is given back.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange(testing::bytes_of("ping")));
  EXPECT_EQ(reads().back(), kSmallCopyBuffer);
  client.shutdown_write();
  EXPECT_TRUE(client.recv_to_end().empty());
  EXPECT_EQ(result(), "ok");
}

TEST_F(RelayFixture, ClientBytesGoOutInOnePieceFirst) {
  testing::TcpServer server(testing::echo);
  auto client = testing::connect_local(start(server.port(), Outbound::Recording));
  ASSERT_TRUE(client.send_text("0123456789"));
  EXPECT_EQ(testing::text_of(*client.recv_exact(10)), "0123456789");
  client.shutdown_write();
  client.recv_to_end();
  EXPECT_EQ(result(), "ok");
  std::lock_guard l(record->mu);
  ASSERT_FALSE(record->writes.empty());
  EXPECT_EQ(record->writes.front(), 10u);
}

TEST_F(RelayFixture, SilentClientStillHearsAServerThatSpeaksFirst) {
  testing::TcpServer server([](Sock& s) {
    s.send_text("220 banner\r\n");
    s.recv_to_end();
  });
  auto client = testing::connect_local(start(server.port(), Outbound::Recording));
  EXPECT_EQ(testing::text_of(*client.recv_exact(12)), "220 banner\r\n");
  client.reset();
  EXPECT_EQ(result(), "ok");
  std::lock_guard l(record->mu);
  ASSERT_FALSE(record->writes.empty());
  EXPECT_EQ(record->writes.front(), 0u);  // the empty write after the wait
}

TEST_F(RelayFixture, ClientThatClosesAtOnceWritesNothingToTheOutbound) {
  testing::TcpServer server(answer_after_end);
  auto client = testing::connect_local(start(server.port(), Outbound::Recording));
  client.shutdown_write();
  EXPECT_EQ(result(), "ok");
  std::lock_guard l(record->mu);
  EXPECT_TRUE(record->writes.empty());
}

TEST_F(RelayFixture, WriteThatTakesNothingEndsTheCopy) {
  testing::TcpServer server(testing::echo);
  auto client = testing::connect_local(start(server.port(), Outbound::ZeroWrites));
  ASSERT_TRUE(client.send_text("x"));
  EXPECT_EQ(result(), "write zero byte into writer|" + std::to_string(static_cast<int>(base::IoErrorKind::WriteZero)));
}

TEST_F(RelayFixture, OutboundIsFlushedWhenTheClientPauses) {
  testing::TcpServer server(testing::echo);
  auto client = testing::connect_local(start(server.port(), Outbound::Recording));
  // The first bytes go out in the first exchange; the next ones through the
  // copy, which flushes once the client has nothing more to give.
  ASSERT_TRUE(client.send_text("ping"));
  EXPECT_EQ(testing::text_of(*client.recv_exact(4)), "ping");
  ASSERT_TRUE(client.send_text("pong"));
  EXPECT_EQ(testing::text_of(*client.recv_exact(4)), "pong");
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard l(record->mu);
      if (record->flushes > 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(record->mu);
    EXPECT_EQ(record->flushes, 1);
  }
  client.shutdown_write();
  client.recv_to_end();
  EXPECT_EQ(result(), "ok");
}

TEST_F(RelayFixture, ResetByTheServerEndsTheRelayQuietly) {
  testing::TcpServer server([](Sock& s) {
    linger lg{1, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    s.recv_exact(1);
  });
  for (auto kind : {Outbound::Direct, Outbound::Recording}) {
    auto client = testing::connect_local(start(server.port(), kind));
    ASSERT_TRUE(client.send_text("x"));
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_EQ(result(), "ok");
  }
}

// Once one side has ended its stream, a quiet spell of the half-closed
// limit ends the relay; bytes that keep coming keep it alive.
TEST_F(RelayFixture, HalfClosedRelayEndsWhenTheOtherSideStaysQuiet) {
  auto t = engine::EngineTimings{}.scaled(0.1);
  t.half_closed_idle = 300ms;
  engine::set_engine_timings(t);
  std::promise<void> released;
  auto release = released.get_future().share();
  // Takes the request to its end, then neither answers nor closes until
  // the test lets it go.
  testing::TcpServer silent([release](Sock& s) {
    s.recv_to_end();
    release.wait_for(20s);
  });
  for (auto kind : {Outbound::Direct, Outbound::Recording}) {
    auto client = testing::connect_local(start(silent.port(), kind), 20s);
    ASSERT_TRUE(client.send_text("question"));
    client.shutdown_write();
    EXPECT_TRUE(client.closed_without_data(20000ms));
    EXPECT_EQ(result(), "ok");  // the copy's end is never the relay's failure
  }
  released.set_value();

  // One byte every third of the limit, after the client's end: all arrive.
  testing::TcpServer trickle([](Sock& s) {
    s.recv_to_end();
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!s.send_text(".")) return;
    }
  });
  auto client = testing::connect_local(start(trickle.port(), Outbound::Direct), 20s);
  ASSERT_TRUE(client.send_text("question"));
  client.shutdown_write();
  EXPECT_EQ(testing::text_of(client.recv_to_end()), "......");
  EXPECT_EQ(result(), "ok");
}

class NoStream {
 public:
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t>) { co_return std::size_t{0}; }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t>) { co_return std::size_t{0}; }
  base::Task<base::VoidResult> shutdown_write() { co_return base::VoidResult{}; }
  void close() {}
};

TEST(RelayBuffers, SizedForOneChunkOfTheLinesMethod) {
  struct Case {
    ProxyStreamKind kind;
    std::optional<ShadowsocksMethod> method;
    std::size_t down, up;
  };
  const Case cases[] = {
      {ProxyStreamKind::Shadowsocks, ShadowsocksMethod::Aes128Gcm, 16399, 16383},
      {ProxyStreamKind::ShadowsocksObfs, ShadowsocksMethod::Chacha20IetfPoly1305, 16399, 16383},
      {ProxyStreamKind::ShadowsocksShadowTls, ShadowsocksMethod::Aes256Gcm, 16399, 16383},
      {ProxyStreamKind::Shadowsocks, ShadowsocksMethod::Blake3Aes128Gcm2022, 65551, 65535},
      {ProxyStreamKind::ShadowsocksObfs, ShadowsocksMethod::Blake3Chacha8Poly13052022, 65551, 65535},
      {ProxyStreamKind::Shadowsocks, ShadowsocksMethod::Aes256Cfb, 4096, 4096},
      {ProxyStreamKind::Shadowsocks, ShadowsocksMethod::None, 4096, 4096},
      {ProxyStreamKind::Socks5, std::nullopt, 4096, 4096},
      {ProxyStreamKind::AnyTls, std::nullopt, 4096, 4096},
  };
  for (const auto& c : cases) {
    ProxyStream s(c.kind, common::AnyStream(NoStream{}), common::SocketAddrV4{}, c.method);
    auto sizes = outbound_buffer_sizes(s);
    EXPECT_EQ(sizes.outbound_to_client, c.down) << static_cast<int>(c.kind);
    EXPECT_EQ(sizes.client_to_outbound, c.up) << static_cast<int>(c.kind);
  }
  auto b = copy_buffer_new(8192);
  EXPECT_EQ(b.size, 8192u);
  // Nothing taken before the first data: reads start in the small buffer.
  EXPECT_FALSE(b.holds_full());
  EXPECT_EQ(b.space().size(), kSmallCopyBuffer);
  EXPECT_FALSE(b.read_done || b.need_flush || b.position || b.filled || b.amount);
  EXPECT_EQ(copy_buffer_new(100).space().size(), 100u);
}

// Freed memory goes back to the system once the last relay of a burst has
// ended and the delay passed quietly; a relay still open holds it off.
TEST_F(RelayFixture, MemoryIsTrimmedOnlyAfterTheLastRelayEnds) {
  auto delay = engine::engine_timings().memory_trim_delay;
  auto wait_quiet = [&] { std::this_thread::sleep_for(delay * 4); };
  wait_quiet();  // a trim armed by an earlier test is done
  auto trims = memory_trims();
  auto first = std::make_unique<LiveRelay>(ex);
  auto second = std::make_unique<LiveRelay>(ex);
  EXPECT_EQ(live_relays(), 2);
  first.reset();
  wait_quiet();
  EXPECT_EQ(memory_trims(), trims) << "a relay is still open";
  second.reset();
  EXPECT_EQ(live_relays(), 0);
  wait_quiet();
  EXPECT_EQ(memory_trims(), trims + 1);

  // A whole relayed connection counts itself while it runs.
  testing::TcpServer server(answer_after_end);
  auto client = testing::connect_local(start(server.port(), Outbound::Direct));
  ASSERT_TRUE(client.send_text("x"));
  client.shutdown_write();
  EXPECT_EQ(testing::text_of(client.recv_to_end()), "got:x");
  EXPECT_EQ(result(), "ok");
  EXPECT_EQ(live_relays(), 0);
  wait_quiet();
  EXPECT_EQ(memory_trims(), trims + 2);
}

}  // namespace
}  // namespace zelmio::core::proxy
