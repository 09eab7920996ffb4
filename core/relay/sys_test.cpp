/*
 * Checks the keep-alive arithmetic, the loopback test and interface binding. The first two are
 * pure computations on tables of values; the binding tests open real sockets and read the bound
 * interface back.
 */
#include <gtest/gtest.h>

#include "core/relay/sys.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/socket_options.h"

namespace zelmio::core::relay {
namespace {

TEST(Keepalive, MillisecondsSaturateAndSecondsRoundUp) {
  struct Case {
    Duration d;
    std::uint32_t ms;
    int secs;
  };
  // Each row goes through both steps. 999'999 ns is cut to 0 ms and then raised to the minimum of
  // 1 s; 5'000'000 s exceeds the 32-bit millisecond range, saturates, and is then capped at 32767
  // s. The row with the largest seconds value would wrap if it were multiplied unchecked.
  const Case cases[] = {
      {{1, 500'000'000}, 1500, 2},
      {{0, 0}, 0, 1},  // Linux has no keep-alive of 0 s
      {{0, 999'999}, 0, 1},
      {{5'000'000, 0}, 4294967295u, 32767},
      {{~std::uint64_t{0}, 999'999'999}, 4294967295u, 32767},
      {{7200, 0}, 7'200'000, 7200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepalive_millis(c.d), c.ms) << c.d.secs << "s " << c.d.nanos << "ns";
    EXPECT_EQ(keepalive_secs(keepalive_millis(c.d)), c.secs) << c.d.secs;
  }
}

TEST(Loopback, RecognisesEveryLoopbackForm) {
  using boost::asio::ip::make_address;
  EXPECT_TRUE(is_loopback(make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback(make_address("127.9.8.7")));
  EXPECT_TRUE(is_loopback(make_address("::1")));
  EXPECT_TRUE(is_loopback(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(make_address("10.0.0.1")));
  EXPECT_FALSE(is_loopback(make_address("::ffff:10.0.0.1")));
  EXPECT_FALSE(is_loopback(make_address("::")));
}

TEST(InterfaceBinding, RefusesIdsThatNameNoInterface) {
  testing::Sock s(testing::open_socket(AF_INET, SOCK_STREAM));
  struct Case {
    std::uint64_t id;
    const char* text;
  };
#ifdef _WIN32
  // Windows names interfaces by LUID, and no interface has LUID 0.
  constexpr const char* kZero = "invalid interface luid";
#else
  constexpr const char* kZero = "invalid interface name";
#endif
  // The last id does not fit in 32 bits and its low 32 bits are zero. Cut short, it would pass for
  // id 0, which on Linux has a different error text.
  const Case cases[] = {{0, kZero},
                        {0x7ffffff0, "invalid interface luid"},
                        {std::uint64_t{1} << 40, "invalid interface luid"}};
  for (const auto& c : cases) {
    auto r = bind_socket_to_interface(s.get(), false, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// The parameter is the address family, as each family has its own socket option for this.
class InterfaceBindingByFamily : public ::testing::TestWithParam<int> {};

TEST_P(InterfaceBindingByFamily, BindsTheSocketToTheInterface) {
  const bool v6 = GetParam() == AF_INET6;
  if (v6) ZELMIO_SKIP_UNDER_WINE("IPV6_UNICAST_IF (it refuses every value)");
  auto lo = testing::loopback_interface();
  ASSERT_NE(lo, 0u);
  testing::Sock s(testing::open_socket(GetParam(), SOCK_DGRAM));
  if (!s) GTEST_SKIP() << "no IPv6 here";
  auto r = bind_socket_to_interface(s.get(), v6, lo);
  // Lack of privileges says nothing about the code, so it skips; any other error fails the test.
  if (!r && r.error().kind() == base::IoErrorKind::PermissionDenied) GTEST_SKIP() << "interface binding needs privileges here";
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(testing::bound_interface(s.get(), v6), lo);
}

INSTANTIATE_TEST_SUITE_P(Families, InterfaceBindingByFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET6 ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace zelmio::core::relay
