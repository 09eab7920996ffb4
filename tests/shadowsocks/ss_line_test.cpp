// Shadowsocks lines end to end inside the engine: the connect dispatcher
// reaches the independent loopback server (tests/fixtures/ss_server.py) with
// and without the HTTP obfuscation, the relay's stream counts payload only,
// and the latency test times an HTTP exchange through the line.

#include <gtest/gtest.h>

#include <regex>

#include "base/runtime.h"
#include "base/settings.h"
#include "core/common/setting_keys.h"
#include "core/context/context.h"
#include "core/context/timings.h"
#include "core/outbound/connect.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/proxy/ping.h"
#include "tests/shadowsocks/ss_fixture.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace zelmio::tests {
namespace {

using namespace std::chrono_literals;
using core::common::Address;
using core::common::SocketAddrV4;
namespace ss = core::outbound::shadowsocks;

// The bytes count up from 37, so a 16-byte key is 37 to 52 and each run uses the same one.
std::string b64_key(std::size_t len) {
  base::Bytes k(len);
  for (std::size_t i = 0; i < len; ++i) k[i] = static_cast<std::uint8_t>(37 + i);
  return base::base64_encode(k);
}

struct Method {
  std::string name;
  std::string password;
};

// AEAD-2022 methods take a base64 key of an exact length instead of a free-form password. The
// 16-byte method is matched by its full name before the "2022-" prefix gives the others 32 bytes.
Method method(std::string name) {
  if (name == "2022-blake3-aes-128-gcm") return {name, b64_key(16)};
  if (name.starts_with("2022-")) return {name, b64_key(32)};
  return {name, "line password"};
}

constexpr std::string_view kObfsPlugin = "obfs;obfs=http;obfs-host=cdn.loopback.test;obfs-url=/ws/chat";

// A fixture server and the line that reaches it.
struct Line {
  std::unique_ptr<SsFixture> server;
  ss::ShadowsocksServerConfig config;
};

// The server has to start first, since the config needs the port it reports. If the config is then
// refused, leaving the function destroys the server object and stops its process. The plugin
// string is set on the client exactly when the server got --obfs; both ends must agree on the
// extra HTTP head.
std::optional<Line> start_line(const Method& m, bool obfs, std::string* why) {
  std::vector<std::string> args{"--method", m.name, "--password", m.password};
  if (obfs) args.push_back("--obfs");
  auto server = SsFixture::start(args, why);
  if (!server) return std::nullopt;
  auto c = ss::ss_server_config_new(SocketAddrV4{{127, 0, 0, 1}, server->port()}, m.password,
                                    *ss::ss_method_from_name(m.name));
  if (!c) {
    *why = c.error();
    return std::nullopt;
  }
  if (obfs) c->plugin = std::string(kObfsPlugin);
  return Line{std::move(server), std::move(*c)};
}

// A linear congruential generator with a fixed start, wrapping at 32 bits, so every call gives the
// same sequence. Bits 16 to 23 are used because the low bits of such a generator repeat quickly;
// the first byte is 220.
base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

class ShadowsocksLine : public ::testing::Test {
 protected:
  // Declared before ex, because members are initialised in order and the executor is taken from
  // this runtime.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
};

// Through connect_outbound and the counted stream: a payload out and its
// echo back; the counters see exactly the payload both ways.
TEST_F(ShadowsocksLine, DispatcherReachesTheServerAndCountsPayloadOnly) {
  const char* methods[] = {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "rc4-md5", "none",
                           "2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"};
  // 307207 bytes, an odd size that fills no whole number of the 16384-byte reads below: it takes
  // at least 19 of them.
  auto data = pattern(300 * 1024 + 7);
  for (const char* name : methods) {
    for (bool obfs : {false, true}) {
      SCOPED_TRACE(std::string(name) + (obfs ? " obfs" : ""));
      std::string why;
      auto line = start_line(method(name), obfs, &why);
      ASSERT_TRUE(line) << why;
      // A new context for each combination, so the counter checks below see this exchange alone.
      auto ctx = testing::engine_context(1);
      Address echo = SocketAddrV4{{127, 0, 0, 1}, line->server->echo_port()};
      // The coroutine lambda captures nothing and takes its values as parameters, which are kept
      // in the coroutine frame; captures would live in the temporary lambda object instead. Only
      // data is a reference, to a local that outlives the loop.
      auto got = testing::block_on(ex, [](std::shared_ptr<const core::engine::AppContext> ctx,
                                          core::outbound::OutboundSettings settings, Address dest,
                                          const base::Bytes& data) -> base::Task<base::Result<base::Bytes>> {
        auto s = co_await core::proxy::auto_proxy_connect(ctx, std::move(settings), std::move(dest));
        if (!s) co_return std::unexpected(s.error());
        // The echo server is on loopback too, so a direct connection would return the same bytes
        // and hide that the line was bypassed.
        if (s->is_direct()) co_return base::fail_other("direct");
        if (auto w = co_await base::write_all(*s, data); !w) co_return std::unexpected(w.error());
        // The half-close lets the echo finish, which the loop below sees as a read of 0. The whole
        // payload is written before the first read, so it has to stay small enough for the buffers
        // on the way to hold the echo.
        if (auto w = co_await s->shutdown_write(); !w) co_return std::unexpected(w.error());
        base::Bytes out;
        std::array<std::uint8_t, 16384> buf;
        for (;;) {
          auto n = co_await s->read_some(buf);
          if (!n) co_return std::unexpected(n.error());
          if (*n == 0) co_return out;
          out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }(ctx, line->config, echo, data), 60s);
      ASSERT_TRUE(got) << got.error().display() << "\n" << line->server->transcript();
      EXPECT_TRUE(*got == data) << got->size();
      // Both must be exactly 307207: salts, tags, chunk lengths or the HTTP head would push a
      // count above the payload size.
      EXPECT_EQ(ctx->counters->load_tx(), data.size());
      EXPECT_EQ(ctx->counters->load_rx(), data.size());
      if (obfs) {
        auto head = line->server->wait_line("OBFS ");
        ASSERT_TRUE(head) << line->server->transcript();
        // OBFS <conn> <path> <host> <user-agent> ...
        std::smatch m;
        // The minor version is captured and the patch must be 0 or 1: "curl/7.37.1 " matches and
        // yields 37, which the next check holds to at most 50.
        ASSERT_TRUE(std::regex_search(*head, m, std::regex(R"(^OBFS \S+ /ws/chat cdn\.loopback\.test curl/7\.(\d+)\.([01]) )")))
            << *head;
        EXPECT_LE(std::stoi(m[1].str()), 50);
      }
    }
  }
}

TEST_F(ShadowsocksLine, WrongPasswordEndsThatConnectionOnly) {
  std::string why;
  auto line = start_line(method("aes-128-gcm"), false, &why);
  ASSERT_TRUE(line) << why;
  auto wrong = line->config;
  // Only the password differs; address and method come from the working config, so a failure can
  // be put down to the key.
  wrong = *ss::ss_server_config_new(wrong.address, "not the password", wrong.method);
  Address echo = SocketAddrV4{{127, 0, 0, 1}, line->server->echo_port()};
  auto once = [&](core::outbound::OutboundSettings settings) {
    return testing::block_on(ex, [](core::outbound::OutboundSettings settings,
                                    Address dest) -> base::Task<base::Result<std::string>> {
      auto s = co_await core::outbound::connect_outbound(testing::engine_context(1), std::move(settings),
                                                          std::move(dest));
      if (!s) co_return std::unexpected(s.error());
      if (auto w = co_await base::write_all(*s, base::as_bytes("ping")); !w) co_return std::unexpected(w.error());
      std::array<std::uint8_t, 4> buf{};
      // Reads just the four echoed bytes, so no half-close is needed. With the wrong password they
      // do not arrive, and the failure comes back as an error result.
      if (auto r = co_await base::read_exact(*s, buf); !r) co_return std::unexpected(r.error());
      co_return std::string(buf.begin(), buf.end());
    }(std::move(settings), echo), 30s);
  };
  EXPECT_FALSE(once(wrong));
  // The second exchange goes to the same server process, which shows that the refused connection
  // did not take the server down.
  auto good = once(line->config);
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(*good, "ping");
}

// The latency test's events, collected.
class PingOutput : public core::engine::EventOutput {
 public:
  base::Task<void> send_event(core::engine::EngineEvent e) override {
    // The event is stored with no suspension point while the lock is held, so the coroutine cannot
    // park with the mutex taken.
    std::lock_guard lock(mu_);
    events.push_back(std::move(e));
    co_return;
  }
  base::Task<void> output_run() override { co_return; }
  std::mutex mu_;
  std::vector<core::engine::EngineEvent> events;
};

class LatencyTest : public ShadowsocksLine {
 protected:
  // Timings and settings are installed globally, so defaults are put back here, where it also
  // happens after a failed assertion; otherwise the short deadline or test host would reach later
  // tests.
  void TearDown() override {
    core::engine::set_engine_timings(core::engine::EngineTimings{});
    base::install_settings(base::Settings{});
  }

  // The check host is our loopback web server, reached by name through the line.
  std::vector<core::engine::event::Ping> ping(const core::outbound::OutboundSettings& line, std::uint16_t web_port,
                                              std::shared_ptr<const core::engine::AppContext> ctx) {
    // The port is spliced in as a JSON number, and the settings must be installed before
    // ping_outbound runs.
    base::install_settings(*base::Settings::parse(R"({"ping_check_host":"localhost","ping_check_port":)" +
                                                  std::to_string(web_port) + "}"));
    auto out = std::make_shared<PingOutput>();
    testing::block_on(ex, core::proxy::ping_outbound("hk_1", line, ctx, out), 30s);
    std::vector<core::engine::event::Ping> pings;
    // std::get throws when the event is of another kind, so anything but a ping event fails the
    // test.
    for (auto& e : out->events) pings.push_back(std::get<core::engine::event::Ping>(e));
    return pings;
  }
};

TEST_F(LatencyTest, DelaysByHowTheExchangeEnds) {
  auto t = core::engine::EngineTimings{};
  // Set before any ping starts, so that the mute server's case ends after 1.5 seconds; the other
  // timings keep their defaults.
  t.ping_deadline = 1500ms;
  core::engine::set_engine_timings(t);
  std::string why;
  auto line = start_line(method("2022-blake3-aes-128-gcm"), false, &why);
  ASSERT_TRUE(line) << why;

  std::mutex mu;
  std::string request;
  auto answer_after = [&](std::string text) {
    // text is captured by copy because the parameter is gone once answer_after returns. mu and
    // request are captured by reference, and are declared before the servers so that they outlive
    // them.
    return [&, text](testing::Sock& s) {
      // Waits for exactly one whole request, so the answer is never sent early; a short read is
      // recorded as an empty string.
      auto got = s.recv_exact(core::proxy::ping_request("localhost").size());
      {
        std::lock_guard lock(mu);
        request = got ? testing::text_of(*got) : "";
      }
      // Sets the floor for the measured delay, which is why the answering cases expect at least
      // 40. The lock is already released by now.
      std::this_thread::sleep_for(40ms);
      s.send_text(text);
    };
  };
  testing::TcpServer ok(answer_after("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSuccess"));
  testing::TcpServer error_status(answer_after("HTTP/1.1 503 Service Unavailable\r\n"));
  testing::TcpServer silent_close(answer_after(""));
  // Asks for far more bytes than a request has, so the handler keeps the connection open without
  // answering until the client gives up.
  testing::TcpServer mute([](testing::Sock& s) { (void)s.recv_exact(100000); });
  struct Case {
    const char* name;
    std::uint16_t port;
    // The delay carries the outcome: a positive time when any status line came back, even a 503,
    // -1 for a failed exchange and 0 when the deadline passed.
    std::function<bool(std::int32_t)> delay_ok;
  };
  const Case cases[] = {
      {"answer", ok.port(), [](std::int32_t d) { return d >= 40; }},
      {"error status", error_status.port(), [](std::int32_t d) { return d >= 40; }},
      // A line that closes without a byte is a failure, not a delay.
      {"silent close", silent_close.port(), [](std::int32_t d) { return d == -1; }},
      {"deadline", mute.port(), [](std::int32_t d) { return d == 0; }},
  };
  for (const auto& c : cases) {
    auto ctx = testing::engine_context(1);
    auto pings = ping(line->config, c.port, ctx);
    ASSERT_EQ(pings.size(), 1u) << c.name;
    EXPECT_EQ(pings[0].tag, "hk_1");
    EXPECT_TRUE(c.delay_ok(pings[0].delay)) << c.name << ": " << pings[0].delay;
    // The latency test's own traffic must stay out of the payload counters.
    EXPECT_EQ(ctx->counters->load_tx() + ctx->counters->load_rx(), 0u) << c.name;
  }
  std::lock_guard lock(mu);
  // Each answering server overwrites request, so this is the one from the silent-close case; the
  // mute server records nothing. The text must match byte for byte.
  EXPECT_EQ(request, "GET /success.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAccept: */*\r\n\r\n");
}

// Nothing listens on the port, so the connect is refused and gives -1; a 0 would mean the ping had
// waited for its deadline instead. The web port 80 is never reached.
TEST_F(LatencyTest, UnreachableLineFailsAtOnce) {
  auto line = *ss::ss_server_config_new(SocketAddrV4{{127, 0, 0, 1}, testing::closed_port()}, "pw",
                                        ss::ShadowsocksMethod::Aes128Gcm);
  auto pings = ping(line, 80, testing::engine_context(1));
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].delay, -1);
}

// Needs no runtime or server: it pins the request text for the default host, where only the Host
// header differs from the localhost request above.
TEST(PingRequest, DefaultCheckHost) {
  EXPECT_EQ(core::proxy::ping_request(core::common::kDefaultPingHost),
            "GET /success.txt HTTP/1.1\r\nHost: www.msftconnecttest.com\r\nConnection: close\r\nAccept: */*\r\n\r\n");
}

}  // namespace
}  // namespace zelmio::tests
