/*
 * Exercises the route-and-connect step and the byte counting with scripted streams and loopback
 * servers. The address choice and the focus slot are checked by direct calls, and the counting
 * through a scripted stream wrapped as a line's stream. The routing tests share a fixture whose
 * connect() runs the whole step and reduces the outcome to a string naming the path taken, or to
 * the error. A canned resolver answers for localhost, so the order of its addresses is known.
 */
#include <gtest/gtest.h>

#include "core/context/context.h"
#include "core/context/state.h"
#include "core/dns/fake_dns.h"
#include "core/dns/testing.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/outbound/links.h"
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

// The link must parse, as the result is dereferenced without a check.
outbound::OutboundSettings line(std::string_view link) { return *outbound::outbound_from_link(link); }

TEST(DirectTarget, PrefersTheFirstIpv4Address) {
  struct Case {
    std::vector<const char*> ips;
    std::optional<std::string> target;
  };
  // The first case finds an IPv4 address behind an IPv6 one and must not go on to the second IPv4.
  // The second has no IPv4 and falls back to the first entry. The empty list must give no target
  // at all.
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
        // Neither field is taken from the list, so both are expected to be 0, and the sum covers
        // them in one check.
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
  // The copy was taken while line "a" was in the slot. Storing "b" must change neither its
  // password nor its address.
  const auto& ss = std::get<outbound::shadowsocks::ShadowsocksServerConfig>(*copy);
  EXPECT_EQ(base::view(ss.password), "one");
  EXPECT_EQ(ss.address.to_string(), "192.0.2.1:8388");
}

// An outbound form whose reads hand out a script of results in turn and
// whose writes take at most `take` bytes each.
class ScriptedStream {
 public:
  ScriptedStream(std::vector<base::Result<std::size_t>> reads, std::size_t take)
      : reads_(std::move(reads)), take_(take) {}
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    // at() throws once the script is used up, so a test that reads more often than it planned does
    // not pass unnoticed.
    auto r = reads_.at(next_++);
    // The fill is limited to the buffer but the scripted count is returned as it is, so a script
    // should not name more bytes than the reader's buffer holds.
    if (r) std::fill_n(buf.begin(), std::min(*r, buf.size()), std::uint8_t{'r'});
    co_return r;
  }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    co_return std::min(data.size(), take_);
  }
  base::Task<base::VoidResult> shutdown_write() { co_return base::VoidResult{}; }
  void close() {}

 private:
  std::vector<base::Result<std::size_t>> reads_;
  std::size_t next_ = 0;
  std::size_t take_;
};

// The kind and the zero address only complete the ProxyStream; the counting does not look at them.
AutoProxyStream proxied(ScriptedStream s, std::shared_ptr<outbound::TrafficCounters> counters) {
  outbound::ProxyStream ps(outbound::ProxyStreamKind::Shadowsocks, common::AnyStream(std::move(s)),
                           common::SocketAddrV4{});
  AutoProxyStream::Proxied p{std::move(ps), std::move(counters)};
  return AutoProxyStream(std::move(p));
}

TEST(AutoProxyStreamCounting, OnlyDeliveredAndTakenBytesCountOnTheSharedCounters) {
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{1, 2, 1000ms}));
  auto counters = std::make_shared<outbound::TrafficCounters>();
  auto run = [](AutoProxyStream a, AutoProxyStream b) -> base::Task<std::string> {
    std::array<std::uint8_t, 64> buf{};
    std::string log;
    // a: 7 bytes, a failure, the end of the stream; writes take 5 of 9.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await a.read_some(buf);
      log += r ? std::to_string(*r) : r.error().display();
      log += ",";
    }
    auto w = co_await a.write_some(std::span<const std::uint8_t>(buf).first(9));
    // 99 cannot be a real count for a write of 9 bytes, so a failed write would show up in the
    // log.
    log += std::to_string(w.value_or(99)) + ",";
    // b, made with the same context: 3 bytes in, 4 out.
    (void)co_await b.read_some(buf);
    (void)co_await b.write_some(std::span<const std::uint8_t>(buf).first(4));
    co_return log;
  };
  std::vector<base::Result<std::size_t>> script_a{std::size_t{7}, base::fail_other("decrypt failed"), std::size_t{0}};
  std::vector<base::Result<std::size_t>> script_b{std::size_t{3}};
  auto log = testing::block_on(rt->executor(), run(proxied(ScriptedStream(script_a, 5), counters),
                                                   proxied(ScriptedStream(script_b, 64), counters)));
  // The failure in second place does not end the stream for the wrapper: the third read still
  // reaches the script and gets its 0.
  EXPECT_EQ(log, "7,decrypt failed,0,5,");
  // Stream a adds 7 for its first read and nothing for the failure or the end, and b adds 3 to the
  // same counter.
  EXPECT_EQ(counters->load_rx(), 7u + 3u);
  // Of the 9 bytes offered to a only the 5 taken count, and b takes all of its 4.
  EXPECT_EQ(counters->load_tx(), 5u + 4u);
}

class RouteConnect : public ::testing::Test {
 protected:
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();

  // The engine resolver as the test's name server: localhost has ::1 first.
  std::shared_ptr<engine::AppContext> ctx_for(std::uint8_t mode) {
    // Works on a copy, because the shared context is const and its resolver has to be replaced.
    auto ctx = std::make_shared<engine::AppContext>(*context_with_mode(mode));
    auto names = std::make_shared<core::dns::testing::CannedResolver>();
    names->set("localhost", std::vector<core::dns::IpAddress>{core::dns::testing::ip("::1"),
                                                              core::dns::testing::ip("127.0.0.1")});
    ctx->bare_resolver = names;
    return ctx;
  }

  // Without a context a fresh one is made for the mode. A test that has prepared state in a
  // context, such as a fake address, must pass that same one.
  base::Result<std::string> connect(std::uint8_t mode, common::Address dest,
                                    std::shared_ptr<const engine::AppContext> ctx = nullptr) {
    if (!ctx) ctx = ctx_for(mode);
    // Everything the coroutine needs comes in as a parameter and so is kept in its frame. Captures
    // would live in the temporary closure object instead.
    return testing::block_on(ex, [](std::shared_ptr<const engine::AppContext> ctx, outbound::OutboundSettings line,
                                    common::Address dest) -> base::Task<base::Result<std::string>> {
      auto s = co_await auto_proxy_connect(ctx, std::move(line), std::move(dest));
      if (!s) co_return std::unexpected(s.error());
      if (!s->is_direct()) co_return std::string("proxied");
      // A direct stream: say hello through it and report what came back.
      (void)co_await s->write_some(base::as_bytes("hi"));
      std::array<std::uint8_t, 2> buf{};
      auto n = co_await s->read_some(buf);
      // A failed read counts as 0 bytes and leaves "direct:" alone, which does not match the
      // "direct:hi" the tests expect.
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
    // resolver lists ::1 first for this name.
    r = connect(mode, common::DomainName{"localhost", server.port()});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "direct:hi");
  }
}

TEST_F(RouteConnect, AFakeAddressIsConnectedByItsName) {
  testing::TcpServer server(testing::echo);
  auto ctx = ctx_for(2);
  core::dns::Message q;
  q.header.rd = true;
  q.questions.push_back(core::dns::Question{*core::dns::Name::parse("localhost"), core::dns::rtype::A, 1});
  // Assigns a fake address to localhost and records the pair in this context's fake DNS, where
  // named_destination() looks it up later.
  auto fake = ctx->fake_dns->resolve_fake_ip(q);
  ASSERT_TRUE(fake);
  auto ip = fake->answers.at(0).data.as_address(core::dns::rtype::A)->to_v4();
  // The fake address itself is not where the server listens. The echo comes back only if the
  // address is turned into localhost, which the canned resolver then maps to 127.0.0.1.
  auto r = connect(2, common::SocketAddrV4{ip.to_bytes(), server.port()}, ctx);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "direct:hi");
  // An address of the fake network that no name holds stays an address.
  common::Address unknown = common::SocketAddrV4{{198, 18, 200, 1}, 80};
  // The address lies in the fake network but was never handed out, so the lookup finds no name and
  // the destination comes back unchanged.
  EXPECT_EQ(named_destination(*ctx, unknown), unknown);
}

TEST_F(RouteConnect, DirectFailuresCarryTheirKindAndText) {
  auto refused = connect(2, common::SocketAddrV4{{127, 0, 0, 1}, testing::closed_port()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::IoErrorKind::ConnectionRefused);
  auto nameless = connect(2, common::DomainName{"", 80});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().kind(), base::IoErrorKind::Other);
  // The two spaces enclose the empty name. The text is the resolver's own, so the lookup itself
  // failed and did not return an empty list.
  EXPECT_TRUE(nameless.error().display().starts_with("[DNS] bare resolve  failed,err:")) << nameless.error().display();
}

TEST_F(RouteConnect, ProxyModeGoesThroughTheLineAndReportsItsFailure) {
  testing::TcpServer server(testing::echo);
  // The line points at port 1 of the loopback address, where the connection is expected to fail,
  // while the destination itself is listening.
  auto r = connect(1, common::SocketAddrV4{{127, 0, 0, 1}, server.port()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::IoErrorKind::Other);
  // The server would have accepted a direct connection, so a count of 0 shows that a failing line
  // does not fall back to one.
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace zelmio::core::proxy
