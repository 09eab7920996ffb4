#include <gtest/gtest.h>

#include "core/engine/context.h"
#include "core/engine/state.h"
#include "core/proxy/auto_proxy_stream.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"

namespace zelmio::core::proxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

std::shared_ptr<const engine::AppContext> context_with_mode(std::uint8_t mode) {
  return testing::engine_context(mode);
}

outbound::OutboundSettings line(std::string_view link) { return *outbound::outbound_from_link(link); }

TEST(DirectTarget, PrefersTheFirstIpv4Address) {
  struct Case {
    std::vector<const char*> ips;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {{"2001:db8::1", "192.0.2.1", "192.0.2.2"}, "192.0.2.1:443"},
      {{"2001:db8::1", "2001:db8::2"}, "[2001:db8::1]:443"},
      {{"192.0.2.9"}, "192.0.2.9:443"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<boost::asio::ip::address> ips;
    for (auto* t : c.ips) ips.push_back(make_address(t));
    auto got = direct_target(ips, 443);
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), *c.target);
      if (const auto* v6 = got->v6()) {
        EXPECT_EQ(v6->scope_id + v6->flowinfo, 0u);
      }
    }
  }
}

TEST(FocusSlot, ReadersKeepTheirCopy) {
  engine::FocusOutboundSlot slot;
  EXPECT_FALSE(load_focus_outbound(slot));
  slot.store(std::make_shared<const engine::FocusedLine>(
      engine::FocusedLine{"a", line("ss://aes-128-gcm:one@192.0.2.1:8388")}));
  auto copy = load_focus_outbound(slot);
  ASSERT_TRUE(copy);
  slot.store(std::make_shared<const engine::FocusedLine>(
      engine::FocusedLine{"b", line("ss://aes-128-gcm:two@192.0.2.2:8388")}));
  const auto& ss = std::get<outbound::shadowsocks::ShadowsocksServerConfig>(*copy);
  EXPECT_EQ(base::view(ss.password), "one");
  EXPECT_EQ(ss.address.to_string(), "192.0.2.1:8388");
}

class RouteConnect : public ::testing::Test {
 protected:
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();

  base::Result<std::string> connect(std::uint8_t mode, common::Address dest) {
    auto ctx = context_with_mode(mode);
    return testing::block_on(ex, [](std::shared_ptr<const engine::AppContext> ctx, outbound::OutboundSettings line,
                                    common::Address dest) -> base::Task<base::Result<std::string>> {
      auto s = co_await auto_proxy_connect(ctx, std::move(line), std::move(dest));
      if (!s) co_return std::unexpected(s.error());
      if (!s->is_direct()) co_return std::string("proxied");
      // A direct stream: say hello through it and report what came back.
      (void)co_await s->write_some(base::as_bytes("hi"));
      std::array<std::uint8_t, 2> buf{};
      auto n = co_await s->read_some(buf);
      co_return "direct:" + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
    }(ctx, line("ss://aes-128-gcm:pw@127.0.0.1:1"), std::move(dest)));
  }
};

TEST_F(RouteConnect, DirectModesConnectStraightAndCountNothing) {
  testing::TcpServer server(testing::echo);
  for (std::uint8_t mode : {2, 4}) {
    auto r = connect(mode, common::SocketAddrV4{{127, 0, 0, 1}, server.port()});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "direct:hi");
    // A domain is looked up; the IPv4 address is used even when the
    // system lists ::1 first for this name.
    r = connect(mode, common::DomainName{"localhost", server.port()});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "direct:hi");
  }
}

TEST_F(RouteConnect, DirectFailuresCarryTheirKindAndText) {
  auto refused = connect(2, common::SocketAddrV4{{127, 0, 0, 1}, testing::closed_port()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::IoErrorKind::ConnectionRefused);
  auto nameless = connect(2, common::DomainName{"", 80});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().kind(), base::IoErrorKind::Other);
  EXPECT_TRUE(nameless.error().display().starts_with("[DNS] bare resolve  failed,err:")) << nameless.error().display();
}

TEST_F(RouteConnect, ProxyModeGoesThroughTheLineAndReportsItsFailure) {
  testing::TcpServer server(testing::echo);
  auto r = connect(1, common::SocketAddrV4{{127, 0, 0, 1}, server.port()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::IoErrorKind::Other);
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace zelmio::core::proxy
