/*
 * Runs build_inbounds against real loopback sockets and checks either the error text or what the
 * built inbounds hold. The Setup fixture owns a runtime, drives the build to its end with block_on
 * and hands back the result. Port state is then judged from outside: a TCP connect shows a
 * listener, a failed rival UDP bind shows a bound socket. The result owns the sockets, so a test
 * that expects open ports must keep it alive while it probes.
 */
#include <gtest/gtest.h>

#include "core/context/context.h"
#include "core/context/state.h"
#include "core/inbound/setup.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace zelmio::core::inbound {
namespace {

using namespace std::chrono_literals;
using engine::InboundConfig;

std::shared_ptr<const engine::AppContext> context(std::string strategy = "fake_dns") {
  return testing::engine_context(2, std::move(strategy));
}

// Whether something listens for TCP on 127.0.0.1:port.
bool tcp_open(std::uint16_t port) { return static_cast<bool>(testing::connect_local(port)); }

// Whether a UDP socket is bound on 127.0.0.1:port (our bind then fails).
bool udp_bound(std::uint16_t port) {
  testing::Sock s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No address reuse option is set on the probe, so the bind fails while another socket holds the
  // port.
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
}

// A port free for both TCP and UDP right now.
std::uint16_t free_port() {
  // TCP and UDP port numbers are separate spaces, so a port closed for TCP may still be taken for
  // UDP; the loop then draws another.
  for (;;) {
    auto p = testing::closed_port();
    if (!udp_bound(p)) return p;
  }
}

InboundConfig rec(std::string tag, std::optional<std::string> listen, std::optional<std::uint16_t> port,
                  std::uint32_t mode = 1) {
  return InboundConfig{std::move(tag), std::move(listen), std::nullopt, port, mode};
}

class Setup : public ::testing::Test {
 protected:
  std::expected<engine::Inbounds, engine::InboundError> build(std::vector<InboundConfig> records,
                                                               std::string strategy = "fake_dns") {
    return testing::block_on(ex, build_inbounds(context(std::move(strategy)), focus, std::move(records)));
  }
  // A successful build yields "built", so a case that should fail shows up as a text mismatch; its
  // inbounds are dropped on return.
  std::string error_of(std::vector<InboundConfig> records, std::string strategy = "fake_dns") {
    auto r = build(std::move(records), std::move(strategy));
    return r ? "built" : r.error().display();
  }

  // Declared before ex, which is initialised from it; destruction runs in reverse, so the runtime
  // goes last.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::shared_ptr<engine::FocusOutboundSlot> focus = std::make_shared<engine::FocusOutboundSlot>();
};

TEST_F(Setup, NothingOrRedirOnlyBuildsNoInbound) {
  // The second redir record has neither address nor port, and still no error is expected: its
  // fields are not checked.
  for (auto records : {std::vector<InboundConfig>{}, std::vector{rec("redir", "127.0.0.1", 1), rec("redir", {}, {})}}) {
    auto r = build(records);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->socks || r->http || r->tun || r->dns);
  }
}

TEST_F(Setup, RecordErrorsCarryTheirTexts) {
  struct Case {
    std::vector<InboundConfig> records;
    std::string text;
  };
  InboundConfig tun{"tun", std::nullopt, std::nullopt, std::nullopt, 3};
  // Texts are compared whole, so their spelling counts, and http records share the socks wording.
  // Tags match by exact case. Address and port are joined first: "::1" with port 0 gives "::1:0",
  // which has no brackets and is refused, as is the host name in "localhost:0".
  const Case cases[] = {
      {{rec("HTTP", "127.0.0.1", 0)}, "not support inboundbound protocol :HTTP"},
      {{rec("socks", {}, 1086)}, "parse config from inboundbound config err:socks requires local address"},
      {{rec("http", "127.0.0.1", {})}, "parse config from inboundbound config err:socks requires local address"},
      {{rec("socks", "::1", 0)}, "parse config from inboundbound config err:socks listen address parese err:invalid socket address syntax"},
      {{rec("http", "localhost", 0)}, "parse config from inboundbound config err:socks listen address parese err:invalid socket address syntax"},
      {{rec("dns", "127.0.0.1", 0, 2)}, "parse config from inboundbound config err:local dns config ,not support stratagy"},
      {{tun}, "tun inbound err:wintun dll path not config"},
  };
  for (const auto& c : cases) {
    const bool dns = c.records[0].tag == "dns";
    // "Fake_Dns" differs from the accepted strategy only in case, which is enough to have the dns
    // record refused.
    EXPECT_EQ(error_of(c.records, dns ? "Fake_Dns" : "fake_dns"), c.text);
  }
}

TEST_F(Setup, NetworkModeChoosesTheSockets) {
  struct Case {
    std::uint32_t mode;
    bool tcp, udp;
  };
  // The mode is not a bit mask: 7 contains the values 1 and 2 yet opens TCP only, just as 0 does.
  // Only 2 and 3 bind UDP.
  const Case cases[] = {{0, true, false}, {1, true, false}, {7, true, false}, {2, false, true}, {3, true, true}};
  for (const auto& c : cases) {
    auto port = free_port();
    auto r = build({rec("socks", "127.0.0.1", port, c.mode)});
    ASSERT_TRUE(r) << r.error().display();
    // The kernel completes connects for a listening socket, so this succeeds although no accept
    // loop is running.
    EXPECT_EQ(tcp_open(port), c.tcp) << c.mode;
    EXPECT_EQ(udp_bound(port), c.udp) << c.mode;
    r->socks.reset();
    EXPECT_FALSE(tcp_open(port) || udp_bound(port)) << "closed when dropped, mode " << c.mode;
  }
}

TEST_F(Setup, BracketedIpv6ListensAndALaterRecordReplacesAnEarlierOne) {
  auto first = free_port(), second = free_port();
  auto r = build({rec("http", "127.0.0.1", first), rec("http", "127.0.0.1", second)});
  ASSERT_TRUE(r);
  // The result is still alive here, so the first listener was closed by the replacement itself.
  EXPECT_FALSE(tcp_open(first));
  EXPECT_TRUE(tcp_open(second));
  testing::Sock v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!v6) GTEST_SKIP() << "no IPv6 here";
  auto bracketed = build({rec("socks", "[::1]", 0)});
  // A host can create IPv6 sockets and still have no ::1 address; the bind then fails as not
  // available, and the test is skipped.
  if (!bracketed && bracketed.error().display().find("not available") != std::string::npos) GTEST_SKIP();
  EXPECT_TRUE(bracketed) << bracketed.error().display();
}

TEST_F(Setup, AFailureClosesEverythingBuiltBefore) {
  auto a = free_port(), b = free_port();
  testing::TcpServer taken([](testing::Sock&) {});
  // Mode 3 gives the first two records a TCP and a UDP socket each, so four are open when the http
  // record hits the taken port.
  auto r = build({rec("socks", "127.0.0.1", a, 3), rec("dns", "127.0.0.1", b, 3),
                  rec("http", "127.0.0.1", taken.port())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), engine::InboundError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind(), base::IoErrorKind::AddrInUse);
  EXPECT_FALSE(tcp_open(a) || udp_bound(a) || tcp_open(b) || udp_bound(b));
  // A record after the failing one is never looked at.
  EXPECT_EQ(error_of({rec("nope", {}, {}), rec("socks", "127.0.0.1", a)}), "not support inboundbound protocol :nope");
  EXPECT_FALSE(tcp_open(a));
}

TEST_F(Setup, SystemProxyRecordsBuildThreeInbounds) {
  auto dns = free_port(), socks = free_port(), http = free_port();
  // This dns record builds because the default strategy is exactly "fake_dns"; mode 2 leaves its
  // TCP port closed.
  auto r = build({rec("dns", "127.0.0.1", dns, 2), rec("socks", "127.0.0.1", socks, 3),
                  rec("http", "127.0.0.1", http, 1)});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->dns && r->socks && r->http && !r->tun);
  EXPECT_TRUE(udp_bound(dns) && !tcp_open(dns));
  EXPECT_TRUE(tcp_open(socks) && udp_bound(socks));
  EXPECT_TRUE(tcp_open(http) && !udp_bound(http));
}

}  // namespace
}  // namespace zelmio::core::inbound
