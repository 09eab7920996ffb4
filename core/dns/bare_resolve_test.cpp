/*
 * Checks bare_resolve's error texts against canned answers, and the system resolver against
 * literal addresses, which need no name server. Each look-up runs on a real runtime and is waited
 * for with block_on.
 */
#include <gtest/gtest.h>

#include "core/dns/bare_resolve.h"
#include "core/dns/testing.h"

namespace zelmio::core::dns {
namespace {

using testing::block_on;

TEST(BareResolve, FailuresCarryTheNameAndTheResolverText) {
  auto rt = std::move(*base::Runtime::create());
  testing::CannedResolver canned;
  canned.set("a.test", std::unexpected(std::string("timed out")));
  // An answer that succeeds with no addresses, as opposed to the resolver error set for a.test.
  canned.set("b.test", std::vector<IpAddress>{});
  auto r = block_on(*rt, bare_resolve(canned, "a.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::IoErrorKind::Other);
  EXPECT_EQ(r.error().text(), "[DNS] bare resolve a.test failed,err:timed out");

  r = block_on(*rt, bare_resolve(canned, "b.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[DNS] bare resolve b.test failed,err:no address found");
}

TEST(BareResolve, SystemResolverAnswersLiteralsOnThePool) {
  auto rt = std::move(*base::Runtime::create());
  // The getter holds rt by reference, so the runtime has to outlive the resolver's look-ups.
  auto resolver = make_system_resolver([&rt] { return &rt->blocking_pool(); });
  struct Case {
    const char* name;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = block_on(*rt, bare_resolve(*resolver, c.name));
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, std::vector<IpAddress>{boost::asio::ip::make_address(c.want)}) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
  // A name with a NUL inside would be cut short by the system call.
  auto nul = block_on(*rt, bare_resolve(*resolver, std::string("127.0.0.1\0x", 11)));
  // The explicit length 11 covers nine address characters, the NUL and the x; without it the
  // string would end at the NUL and resolve normally.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), std::string("[DNS] bare resolve ") + std::string("127.0.0.1\0x", 11) +
                                    " failed,err:name contains a NUL byte");

  // With no pool the look-up has to fail even for a literal that resolved above.
  auto no_pool = make_system_resolver([] { return static_cast<base::BlockingPool*>(nullptr); });
  EXPECT_FALSE(block_on(*rt, bare_resolve(*no_pool, "127.0.0.1")));
}

}  // namespace
}  // namespace zelmio::core::dns
