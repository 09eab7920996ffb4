/*
 * Drives the route decision end to end: rule files and a GeoIP database are written to disk,
 * loaded into a context, and asked about destinations under various proxy modes. The database is
 * made once for the suite, while every test gets its own folder, runtime and canned resolver. A
 * test calls load() first, because decide() and cache_size() dereference the context it builds.
 * Decisions made after one load() share that context's route cache and mode, and several tests
 * rely on this to tell a cached answer from a fresh one.
 */
#include <gtest/gtest.h>

#include "base/task.h"
#include "core/acl/load.h"
#include "core/acl/route.h"
#include "core/acl/test_support.h"
#include "core/context/context.h"

namespace zelmio::core::acl {
namespace {

using namespace std::chrono_literals;
using common::Address;
using common::DomainName;
using common::SocketAddrV4;
using common::SocketAddrV6;
using testing::ip;

Address dom(std::string name, std::uint16_t port = 443) { return DomainName{std::move(name), port}; }
Address v4(const char* text, std::uint16_t port = 443) { return SocketAddrV4{*base::parse_ipv4_text(text), port}; }
Address v6(const char* text, std::uint16_t port = 443) {
  return SocketAddrV6{*base::parse_ipv6_text(text), port, 0, 0};
}

constexpr const char* kGeoIp =
    "1.1.1.0/24 CN -\n"
    "3.3.0.0/16 CN 64500\n"
    "4.4.0.0/16 US 64500\n"
    "5.5.0.0/16 US 64501\n"
    "6.6.0.0/16 US -\n"
    "7.7.0.0/16 CN -\n"
    "2001:db8:c::/48 CN -\n"
    "2001:db8:5::/48 US -\n"
    "127.0.0.0/8 CN -\n";

constexpr const char* kMainRules =
    "[Rule]\n"
    "DOMAIN-SUFFIX,blocked.test,REJECT\n"
    "DOMAIN,direct.test,DIRECT\n"
    "DOMAIN,proxy.test,PROXY\n"
    "DOMAIN-KEYWORD,tube,PROXY\n"
    "IP-CIDR,127.0.0.0/8,DIRECT\n"
    "IP-CIDR,1.1.1.0/24,REJECT\n"
    "GEOIP,CN,DIRECT\n"
    "IP-ASN,64500,REJECT\n"
    "IP-ASN,64501,PROXY\n"
    "FINAL,DIRECT\n";

// A context built by the engine's own load from files on disk, with a
// resolver of canned answers in place of the system one.
class RouteTest : public ::testing::Test {
 protected:
  // The writer takes about a second to start; one database serves the suite.
  static void SetUpTestSuite() {
    ZELMIO_SKIP_WITHOUT_GEOIP_WRITER();
    geo_dir = new testing::TempDir();
    testing::write_geoip(geo_dir->path() / "geo.mmdb", kGeoIp);
  }
  static void TearDownTestSuite() {
    // The pointer is still null when no folder was made, and deleting null does nothing.
    delete geo_dir;
    geo_dir = nullptr;
  }

  void SetUp() override {
    // Repeated here: a skip in SetUpTestSuite does not reach the tests.
    ZELMIO_SKIP_WITHOUT_GEOIP_WRITER();
    std::filesystem::create_directories(dir.path() / "acl");
    std::filesystem::copy_file(geo_dir->path() / "geo.mmdb", dir.path() / "acl/geo.mmdb");
    rt = std::move(*base::Runtime::create());
    resolver->set("allcn.test", std::vector{ip("7.7.0.1"), ip("2001:db8:c::1")});
    resolver->set("mixed.test", std::vector{ip("7.7.0.1"), ip("6.6.0.1")});
    resolver->set("outside.test", std::vector{ip("2001:db8:5::1")});
    // A successful look-up with no addresses. country_test needs its own check for this, since a
    // loop over nothing would find no address outside cn and answer DIRECT.
    resolver->set("empty.test", std::vector<dns::IpAddress>{});
  }

  // Writes the rule files, then loads them into a new context that replaces the previous one, so a
  // test may call this again to start over with other rules. An argument left out leaves its
  // config entry unset.
  void load(std::string main_rules = kMainRules, bool with_geoip = true,
            std::optional<std::vector<std::string>> white_hosts = std::nullopt,
            std::optional<std::string> manual_rules = std::nullopt) {
    dir.write("acl/main.conf", main_rules);
    engine::Config cfg;
    cfg.acl.main_rule_name = "main.conf";
    if (manual_rules) {
      dir.write("acl/manual.conf", *manual_rules);
      cfg.acl.manual_rule_name = "manual.conf";
    }
    if (with_geoip) cfg.acl.geoip_name = "geo.mmdb";
    cfg.acl.white_host = std::move(white_hosts);
    auto built = acl::load_acl({}, dir.path().string(), cfg);
    ASSERT_TRUE(built) << built.error().display();
    ctx = std::make_shared<engine::AppContext>(std::move(*built));
    // Must follow the load, which supplies a resolver of its own; with the canned one in place the
    // answers are fixed and lookups() can count them.
    ctx->bare_resolver = resolver;
  }

  // decide_route reads the mode from the context while it runs, so the mode is stored first.
  // block_on waits for the result, which keeps dest alive for the task that refers to it, even
  // when the caller passed a temporary.
  Policy decide(const Address& dest, std::uint8_t mode) {
    ctx->control->store_proxy_mode(mode);
    return testing::block_on(*rt, decide_route(*ctx, dest));
  }

  std::size_t cache_size() {
    // Taking the lock at once also checks that no decision still holds it. EXPECT is used because
    // ASSERT cannot return from a function that yields a value.
    auto guard = ctx->acl_rules->cache_mutex()->try_lock();
    EXPECT_TRUE(guard);
    return ctx->acl_rules->cache_locked().size();
  }

  static inline testing::TempDir* geo_dir = nullptr;
  testing::TempDir dir;
  std::unique_ptr<base::Runtime> rt;
  std::shared_ptr<testing::CannedResolver> resolver = std::make_shared<testing::CannedResolver>();
  std::shared_ptr<engine::AppContext> ctx;
};

constexpr Policy P = Policy::Proxy, D = Policy::Direct, R = Policy::Reject;

TEST_F(RouteTest, EveryModeAgainstEveryKindOfMatch) {
  load();
  // Modes 0, 2, 3 and 4 have branches of their own in the decision. Mode 1 and the values 5, 7 and
  // 255 have none: a rule's policy stands and an unmatched destination goes to PROXY.
  const std::uint8_t modes[] = {0, 1, 2, 3, 4, 5, 7, 255};
  struct Row {
    const char* what;
    Address dest;
    Policy want[8];  // per mode above
  } rows[] = {
      {"suffix REJECT", dom("www.blocked.test"), {R, R, R, R, R, R, R, R}},
      {"exact DIRECT", dom("direct.test"), {P, D, D, D, D, D, D, D}},
      {"exact PROXY", dom("proxy.test"), {P, P, P, P, P, P, P, P}},
      {"keyword PROXY", dom("youtube.test"), {P, P, P, P, P, P, P, P}},
      {"keyword is case-sensitive", dom("YOUTUBE.test"), {P, P, D, P, D, P, P, P}},
      {"CIDR DIRECT", v4("127.0.0.1"), {P, D, D, D, D, D, D, D}},
      {"CIDR beats GEOIP", v4("1.1.1.1"), {R, R, R, R, R, R, R, R}},
      {"country beats ASN", v4("3.3.0.1"), {P, D, D, D, D, D, D, D}},
      {"ASN REJECT", v4("4.4.0.1"), {R, R, R, R, R, R, R, R}},
      {"ASN PROXY", v4("5.5.0.1"), {P, P, P, P, P, P, P, P}},
      {"IPv6 country", v6("2001:db8:c::1"), {P, D, D, D, D, D, D, D}},
      {"unmatched address", v4("6.6.0.1"), {P, P, D, P, D, P, P, P}},
      {"unmatched IPv6", v6("2001:db8:5::1"), {P, P, D, P, D, P, P, P}},
      {"unmatched name, all in cn", dom("allcn.test"), {P, P, D, D, D, P, P, P}},
      {"unmatched name, one outside", dom("mixed.test"), {P, P, D, P, D, P, P, P}},
      {"unmatched name, outside only", dom("outside.test"), {P, P, D, P, D, P, P, P}},
      {"unmatched name, empty answer", dom("empty.test"), {P, P, D, P, D, P, P, P}},
      {"unmatched name, failed look-up", dom("unknown.test"), {P, P, D, P, D, P, P, P}},
  };
  // The modes form the inner loop, so a matched row is evaluated under mode 0 and answered from
  // the cache for the other seven. direct.test therefore stores DIRECT while mode 0 answers PROXY;
  // had the adjusted answer been stored, the later columns would fail.
  for (const auto& row : rows) {
    for (std::size_t m = 0; m < std::size(modes); ++m) {
      EXPECT_EQ(decide(row.dest, modes[m]), row.want[m]) << row.what << ", mode " << int(modes[m]);
    }
  }
}

TEST_F(RouteTest, CacheHoldsRuleResultsAndTheModeIsAppliedAfterAHit) {
  load();
  EXPECT_EQ(decide(dom("direct.test"), 1), D);
  EXPECT_EQ(cache_size(), 1u);
  // A hit gives the stored rule result, adjusted by this decision's mode.
  EXPECT_EQ(decide(dom("direct.test"), 0), P);
  EXPECT_EQ(decide(dom("direct.test"), 2), D);
  EXPECT_EQ(cache_size(), 1u);

  EXPECT_EQ(decide(dom("direct.test", 80), 1), D);  // one entry per port
  EXPECT_EQ(cache_size(), 2u);

  // Destinations decided by the mode are never stored; mode 3 asks again.
  int before = resolver->lookups();
  // No rule covers the name, so mode 3 resolves it and finds both addresses in cn.
  EXPECT_EQ(decide(dom("allcn.test"), 3), D);
  EXPECT_EQ(decide(dom("allcn.test"), 3), D);
  EXPECT_EQ(decide(v4("6.6.0.1"), 2), D);
  EXPECT_EQ(resolver->lookups(), before + 2);
  EXPECT_EQ(cache_size(), 2u);

  // 32 entries at most; the oldest go first.
  for (int i = 0; i < 40; ++i) decide(dom("x" + std::to_string(i) + ".blocked.test"), 1);
  // Two held entries plus 40 new names would make 42, so a size equal to the capacity shows that
  // older entries were dropped.
  EXPECT_EQ(cache_size(), RouteCache::kCapacity);
}

TEST_F(RouteTest, CacheKeepsAResultEvenWhenTheRuleWouldNowSaySomethingElse) {
  load();
  // Seed the cache by hand with a result no rule gives; a hit must win over
  // evaluation, which shows the decision consults the cache first.
  {
    // The braces release the guard before decide() runs. Otherwise the decision would wait for the
    // lock while this thread waits for the decision.
    auto guard = ctx->acl_rules->cache_mutex()->try_lock();
    ASSERT_TRUE(guard);
    ctx->acl_rules->cache_locked().put(dom("proxy.test"), Policy::Reject);
  }
  EXPECT_EQ(decide(dom("proxy.test"), 1), R);
  // Port 80 makes a different cache key, so the rule is evaluated and gives its own PROXY.
  EXPECT_EQ(decide(dom("proxy.test", 80), 1), P);
}

TEST_F(RouteTest, WhiteHostsAreDirectUnderEveryModeOnlyOnTheirPort) {
  // The scheme sets the port: https stands for 443 and http for 80. The white-host check comes
  // before the cache, the rules and the mode, so DIRECT holds even under mode 0, which would turn
  // a rule's DIRECT into PROXY.
  load(kMainRules, true, std::vector<std::string>{"https://www.blocked.test", "http://1.1.1.1"});
  for (std::uint8_t mode : {0, 1, 2, 3}) {
    EXPECT_EQ(decide(dom("www.blocked.test", 443), mode), D) << int(mode);
    EXPECT_EQ(decide(dom("www.blocked.test", 80), mode), R) << int(mode);
    EXPECT_EQ(decide(v4("1.1.1.1", 80), mode), D) << int(mode);
    EXPECT_EQ(decide(v4("1.1.1.1", 443), mode), R) << int(mode);
  }
  EXPECT_EQ(cache_size(), 2u);  // only the two rule results
}

TEST_F(RouteTest, ManualFileWinsForNamesAndMainFileForNetworksAndCountries) {
  load("[Rule]\n"
       "DOMAIN,both.test,PROXY\nDOMAIN-SUFFIX,suffix.test,REJECT\n"
       "IP-CIDR,5.5.0.0/16,PROXY\nGEOIP,US,REJECT\nIP-ASN,64500,PROXY\n",
       true, std::nullopt,
       "[Rule]\n"
       "DOMAIN,both.test,DIRECT\nDOMAIN-SUFFIX,suffix.test,DIRECT\n"
       "IP-CIDR,5.5.0.0/16,DIRECT\nGEOIP,us,DIRECT\nIP-ASN,64500,REJECT\n"
       "DOMAIN,manual-only.test,DIRECT\n");
  const struct {
    Address dest;
    Policy want;
  } rows[] = {
      {dom("both.test"), D},        {dom("www.suffix.test"), D}, {v4("5.5.0.1"), P},
      {v4("6.6.0.1"), R},           {v4("3.3.0.1"), P},  // CN: no country rule, so the ASN's main policy
      {dom("manual-only.test"), D},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decide(row.dest, 1), row.want) << row.dest.to_string();
  }
}

TEST_F(RouteTest, ModeThreeNeedsADatabaseAndACountryRule) {
  // A country rule other than cn still enables the test; an address
  // destination in cn that no rule matches stays PROXY.
  load("[Rule]\nGEOIP,US,REJECT\n");
  // country_test asks for some country rule but takes the address's country from the database, so
  // GEOIP,US is enough to let a cn name through.
  EXPECT_EQ(decide(dom("allcn.test"), 3), D);
  // The country test is for domains; an unmatched address under mode 3 falls to
  // policy_for_unmatched, which gives PROXY.
  EXPECT_EQ(decide(v4("7.7.0.1"), 3), P);
  EXPECT_EQ(decide(v4("6.6.0.1"), 3), R);

  // Only ASN rules: no country rule, so nothing counts as cn.
  load("[Rule]\nIP-ASN,64501,REJECT\n");
  // The empty country map ends country_test with PROXY before the resolver is asked.
  EXPECT_EQ(decide(dom("allcn.test"), 3), P);

  // No database at all.
  load(kMainRules, false);
  EXPECT_EQ(decide(dom("allcn.test"), 3), P);
  EXPECT_EQ(decide(v4("3.3.0.1"), 1), P);  // GEOIP lines refused without a database
}

TEST_F(RouteTest, ModeThreeThroughTheEngineResolver) {
  load();
  // A second load from the same folder, from which just the resolver is kept; the rules and
  // database stay those of load() above.
  ctx->bare_resolver = acl::load_acl({}, dir.path().string(), [] {
    engine::Config c;
    c.acl.main_rule_name = "main.conf";
    return c;
  }())->bare_resolver;
  // Address literals written as names resolve without any DNS traffic.
  EXPECT_EQ(decide(dom("127.0.0.1"), 3), D);
  EXPECT_EQ(decide(dom("::1"), 3), P);  // not in the database
  EXPECT_EQ(decide(dom(std::string("127.0.0.1\0.x", 13)), 3), P);  // look-up refused
}

TEST_F(RouteTest, AbandonedDecisionLeavesTheCacheUnlockedAndUntouched) {
  load();
  // With the mutex held here, try_lock fails inside decide_route and the task has to suspend in
  // lock().
  auto held = ctx->acl_rules->cache_mutex()->try_lock();
  ASSERT_TRUE(held);
  // Stored directly, because decide() would block on a decision that cannot finish while the lock
  // is held.
  ctx->control->store_proxy_mode(1);
  const Address dest = dom("direct.test");  // outlives the task, which refers to it
  auto task = base::spawn(rt->executor(), decide_route(*ctx, dest));
  // Gives the spawned task time to start and reach the lock, so that the abort meets it while
  // waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  // The handle is passed as a parameter because a coroutine keeps its parameters in its own frame,
  // whereas captures would live in the lambda object.
  auto joined = testing::block_on(*rt, [](base::JoinHandle<Policy> t) -> base::Task<bool> {
    auto r = co_await t.join();
    co_return !r.has_value() && r.error().is_cancelled();
  }(task));
  EXPECT_TRUE(joined);
  // Released before cache_size(), whose try_lock would fail otherwise.
  held = {};
  EXPECT_EQ(cache_size(), 0u);
  EXPECT_EQ(decide(dom("direct.test"), 1), D);
  EXPECT_EQ(cache_size(), 1u);
}

TEST_F(RouteTest, ConcurrentDecisionsAgreeWithSingleOnes) {
  load();
  // Mode 3 sends allcn.test and mixed.test through the resolver while the other cases are settled
  // by rules, so both paths run side by side.
  ctx->control->store_proxy_mode(3);
  const std::vector<std::pair<Address, Policy>> cases = {
      {dom("www.blocked.test"), R}, {dom("direct.test"), D}, {v4("127.0.0.9"), D},
      {v4("4.4.0.1"), R},           {dom("allcn.test"), D},  {dom("mixed.test"), P},
  };
  auto all_right = testing::block_on(*rt, [](std::shared_ptr<engine::AppContext> ctx,
                                            std::vector<std::pair<Address, Policy>> cases) -> base::Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<base::JoinHandle<bool>> tasks;
    for (int i = 0; i < 400; ++i) {
      // Fresh ports keep most decisions away from the cache.
      const auto& [dest, want] = cases[static_cast<std::size_t>(i) % cases.size()];
      Address d = dest;
      // Ports 1000 to 1399 give every domain decision its own cache key. Address cases keep port
      // 443 and share an entry per address.
      if (auto* n = d.domain()) d = DomainName{n->name, static_cast<std::uint16_t>(1000 + i)};
      // The coroutine owns its context pointer and its copy of the address, since decide_route
      // holds references to both until it finishes.
      tasks.push_back(base::spawn(ex, [](std::shared_ptr<engine::AppContext> c, Address d, Policy w) -> base::Task<bool> {
        co_return co_await decide_route(*c, d) == w;
      }(ctx, d, want)));
    }
    bool ok = true;
    for (auto& t : tasks) {
      // The join stands apart from the test of ok, so the remaining tasks are still awaited after
      // a wrong answer.
      auto r = co_await t.join();
      ok = ok && r && *r;
    }
    co_return ok;
  }(ctx, cases));
  EXPECT_TRUE(all_right);
}

}  // namespace
}  // namespace zelmio::core::acl
