// The outbound connect dispatcher against loopback peers: the SOCKS5 branch,
// the error texts of every kind, the connect time limit (scaled), and the
// plugin kinds told apart by their first four bytes; the AnyTLS set-up
// failures before its first packet.

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/dns/resolver.h"
#include "core/context/context.h"
#include "core/context/timings.h"
#include "core/outbound/connect.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace zelmio::core::outbound {
namespace {

using namespace std::chrono_literals;
using testing::Sock;

// A resolver that never answers: the connect limit must still end the wait.
class SilentResolver : public dns::Resolver {
 public:
  // Sleeps for an hour, far beyond the limits set in these tests, so only the caller's time limit
  // can end the wait early.
  base::Task<std::expected<std::vector<dns::Record>, std::string>> lookup(std::string) const override {
    co_await base::sleep_for(1h);
    co_return std::unexpected(std::string("late"));
  }
};

// Gives each test its own runtime and a connect limit of 300 ms, which keeps the timeout cases
// quick. The timings are set through a global function, so TearDown puts the defaults back;
// otherwise the short limit would carry over into later tests.
class ConnectOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = engine::EngineTimings{};
    t.outbound_connect = 300ms;
    engine::set_engine_timings(t);
  }
  void TearDown() override { engine::set_engine_timings(engine::EngineTimings{}); }

  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  // Taken from rt, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  base::Executor ex = rt->executor();

  struct Outcome {
    base::Result<std::string> result;  // what "ping" brought back through the stream
    std::chrono::milliseconds took;
  };

  // Drives one whole connection from the test thread: connect, send "ping", read four bytes back.
  // A failure in any of these steps lands in `result`, and `took` spans them all, so the error
  // cases can check how long a failure needed.
  Outcome connect(OutboundSettings line, common::Address dest,
                  std::shared_ptr<const engine::AppContext> ctx = testing::engine_context(1)) {
    auto t0 = std::chrono::steady_clock::now();
    // The lambda captures nothing and takes its inputs as parameters by value. A coroutine copies
    // its parameters into its frame but not the captures of the lambda it came from, and this
    // lambda is only a temporary.
    auto r = testing::block_on(ex, [](std::shared_ptr<const engine::AppContext> ctx, OutboundSettings line,
                                      common::Address dest) -> base::Task<base::Result<std::string>> {
      auto s = co_await connect_outbound(ctx, std::move(line), std::move(dest));
      if (!s) co_return std::unexpected(s.error());
      if (auto w = co_await base::write_all(*s, base::as_bytes("ping")); !w) co_return std::unexpected(w.error());
      std::array<std::uint8_t, 4> buf{};
      if (auto r = co_await base::read_exact(*s, buf); !r) co_return std::unexpected(r.error());
      co_return std::string(buf.begin(), buf.end());
    }(std::move(ctx), std::move(line), std::move(dest)));
    return {std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
  }
};

common::Address local(std::uint16_t port) { return common::SocketAddrV4{{127, 0, 0, 1}, port}; }

// The plugin text is set after the config has been built, so ss_server_config_new does not see it
// and malformed texts get as far as the connect step under test.
OutboundSettings ss_line(std::uint16_t port, std::optional<std::string> plugin = std::nullopt) {
  auto c = *shadowsocks::ss_server_config_new(local(port), "pw", shadowsocks::ShadowsocksMethod::Aes128Gcm);
  c.plugin = std::move(plugin);
  return c;
}

// An upstream SOCKS5 server that takes the greeting and the CONNECT request,
// grants it, and then echoes.
void socks5_upstream(Sock& s) {
  if (!s.recv_exact(3)) return;  // 05 01 00
  s.send_all({0x05, 0x00});
  // Version, command, reserved byte and address type, then four address bytes and two port bytes:
  // 10 in all. This fits only an IPv4 destination, which is what local() gives.
  if (!s.recv_exact(4 + 4 + 2)) return;  // an IPv4 CONNECT
  s.send_all({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0, 80});
  testing::echo(s);
}

// A reply byte left unread by the client exchange would come back ahead of the echo, so getting
// exactly "ping" also shows that the stream starts at the first payload byte.
TEST_F(ConnectOutbound, Socks5LineCarriesThePayloadUnchanged) {
  testing::TcpServer upstream(socks5_upstream);
  auto r = connect(Socks5Settings{local(upstream.port())}, local(9));
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(*r.result, "ping");
}

// Pins each text character for character, odd spellings included, so a change of wording in the
// connect code shows up here.
TEST_F(ConnectOutbound, ErrorTexts) {
  // Serves the cases that must get past the server connect: the connection succeeds, so the
  // failure has to come from the plugin, the name check or the time limit.
  testing::TcpServer silent([](Sock& s) { (void)s.recv_exact(1000); });  // accepts, never answers
  testing::TcpServer refusing([](Sock& s) {
    (void)s.recv_exact(3);
    s.send_all({0x05, 0x00});
    (void)s.recv_exact(10);
    // Code 5 is SOCKS5's own "connection refused". Its expected text has no "(os error 111)",
    // which tells a refusal reported by the proxy from one met while connecting to the proxy.
    s.send_all({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  });
  testing::TcpServer hangup([](Sock& s) { (void)s.recv_exact(5); });
  std::uint16_t closed = testing::closed_port();
  std::string closed_text = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* name;
    OutboundSettings line;
    std::string text;
  };
  // Error 111 is Linux's ECONNREFUSED, so the refused cases expect that platform. The stls cases
  // fall into two groups: a missing sni or an unknown name is "plugin conf err", while a sni with
  // a space passes the option parser and is refused later, by the ShadowTLS connect.
  const Case cases[] = {
      {"socks5 refused", Socks5Settings{local(closed)},
       "connect remote socks5 server err:Connection refused (os error 111)"},
      {"socks5 reply", Socks5Settings{local(refusing.port())}, "connect remote socks5 server err:Connection refused"},
      {"socks5 silent", Socks5Settings{local(silent.port())}, "connect remote socks5 server timeout"},
      {"ss refused", ss_line(closed), "connect remote ss server[" + closed_text + "] err:Connection refused (os error 111)"},
      {"obfs-local", ss_line(silent.port(), "obfs-local;obfs=http;obfs-host=a.example"), "parese plugin failed"},
      {"obfs no host", ss_line(silent.port(), "obfs;obfs=http"), "parese plugin failed"},
      {"obfs line break", ss_line(silent.port(), "obfs;obfs=http;obfs-host=a\r\nX: y"), "parese plugin failed"},
      {"stls-x", ss_line(silent.port(), "stls-x;password=p;sni=a.example"), "plugin conf err"},
      {"stls no sni", ss_line(silent.port(), "stls;password=p"), "plugin conf err"},
      {"stls bad sni", ss_line(silent.port(), "stls;password=p;sni=a b"), "not support protocal:sni wrong!"},
      {"stls v2 bad sni", ss_line(silent.port(), "stls;password=p;sni=a b;mode=v2"),
       "not support protocal:sni wrong!"},
      {"http", ss_line(silent.port(), "http;host=a.example"), "not support ss plugin"},
      {"other plugin", ss_line(silent.port(), "v2ray-plugin"), "not support ss plugin"},
      {"anytls refused", *outbound_from_link("atls://c:pw@127.0.0.1:" + std::to_string(closed) + "?sni=a.example"),
       "anytls connect remote ss server[" + closed_text + "] err:Connection refused (os error 111)"},
      // The name is checked after the server connect, before any TLS byte.
      {"anytls sni", *outbound_from_link("atls://c:pw@127.0.0.1:" + std::to_string(silent.port()) + "?sni=a%20b"),
       "anytls connect tls stream failed:not support protocal:sni wrong!"},
      // A server that takes the ClientHello and closes: the TLS error is dropped.
      {"anytls handshake", *outbound_from_link("atls://c:pw@127.0.0.1:" + std::to_string(hangup.port()) + "?sni=a.example"),
       "anytls connect tls stream failed:shadow tls  protocal innner err:v2 hand shake failed"},
  };
  for (const auto& c : cases) {
    auto r = connect(c.line, local(9));
    // Stops the test on an unexpected success, because error() may only be read from a result that
    // holds no value.
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().kind(), base::IoErrorKind::Other) << c.name;
    EXPECT_EQ(r.result.error().display(), c.text) << c.name;
  }
}

TEST_F(ConnectOutbound, ServerConnectEndsAtTheLimitAlsoWhenResolutionHangs) {
  // Works on a copy of the context, so the silent resolver is put into that copy and not into the
  // shared original.
  auto ctx = std::make_shared<engine::AppContext>(*testing::engine_context(1));
  ctx->bare_resolver = std::make_shared<SilentResolver>();
  auto c = *shadowsocks::ss_server_config_new(common::DomainName{"slow.example", 8388}, "pw",
                                              shadowsocks::ShadowsocksMethod::Aes128Gcm);
  auto r = connect(c, local(9), ctx);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().display(), "connect remote ss server[slow.example:8388] timeout");
  // The lower bound shows that the wait really ran to the limit and did not end early with some
  // other failure.
  EXPECT_GE(r.took, 300ms);
  EXPECT_LT(r.took, 5s);  // the scaled limit, not the default

  // A line's own limit replaces the engine's.
  c.connect_timeout = 600ms;
  r = connect(c, local(9), ctx);
  ASSERT_FALSE(r.result);
  // Twice the fixture's 300 ms, so this fails if the engine's limit still ended the wait.
  EXPECT_GE(r.took, 600ms);
}

TEST_F(ConnectOutbound, PluginConfErrorDropsTheParserText) {
  // This text lacks a password, so the parser refuses it; only the fixed text may reach the
  // caller.
  auto bad = plugin_conf_error(parse_plugin_opts("stls;sni=a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "plugin conf err");
  auto good = plugin_conf_error(parse_plugin_opts("stls;password=p;sni=a;mode=v2"));
  ASSERT_TRUE(good);
  // On success the parsed options must pass through unchanged.
  EXPECT_EQ(good->version, ShadowTlsVersion::V2);
  EXPECT_EQ(good->sni, "a");
}

}  // namespace
}  // namespace zelmio::core::outbound
