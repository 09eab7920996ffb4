// The pooled random bytes: every draw is new, across refills of the pool,
// and a forked child does not hand out the bytes its parent would.

#include "core/crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zelmio::core::crypto {
namespace {

using Salt = std::array<std::uint8_t, 32>;

TEST(SecureRandom, DrawsNeverRepeatAcrossRefillsAndSizes) {
  std::set<Salt> seen;
  for (int i = 0; i < 200; ++i) {  // several pools' worth
    Salt s{};
    ASSERT_TRUE(secure_random(s));
    EXPECT_TRUE(seen.insert(s).second) << "draw " << i << " repeated an earlier one";
  }
  // A draw larger than the pool hands out goes to the generator directly.
  std::array<std::uint8_t, 1000> big{};
  ASSERT_TRUE(secure_random(big));
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<std::ptrdiff_t>(big.size()));
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(secure_random(none));
}

#ifndef _WIN32
TEST(SecureRandom, AForkedChildDoesNotRepeatItsParentsBytes) {
  Salt first{};
  ASSERT_TRUE(secure_random(first));  // the parent's pool is filled now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Salt s{};
    bool ok = secure_random(s);
    ssize_t w = ::write(fds[1], s.data(), s.size());
    ::_exit(ok && w == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  Salt from_child{};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(from_child.size())) {
    ssize_t r = ::read(fds[0], from_child.data() + got, from_child.size() - static_cast<std::size_t>(got));
    if (r <= 0) break;
    got += r;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(from_child.size()));
  Salt from_parent{};
  ASSERT_TRUE(secure_random(from_parent));
  EXPECT_NE(from_child, from_parent);
}
#endif

}  // namespace
}  // namespace zelmio::core::crypto
