/*
 * Checks the generator against fixed outputs, the range and coverage of uniform_below, and that
 * separate seedings differ.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/fast_random.h"

namespace zelmio::base {
namespace {

TEST(FastRandom, MatchesPublishedXoshiro256ppVectors) {
  // The reference outputs for the state {1, 2, 3, 4}.
  Xoshiro256pp rng({1, 2, 3, 4});
  // The first value can be checked by hand: 1 + 4 = 5, rotated left by 23 gives 41943040, plus 1
  // is 41943041.
  const std::uint64_t expected[] = {41943041ull,
                                    58720359ull,
                                    3588806011781223ull,
                                    3591011842654386ull,
                                    9228616714210784205ull,
                                    9973669472204895162ull,
                                    14011001112246962877ull,
                                    12406186145184390807ull,
                                    15849039046786891736ull,
                                    10450023813501588000ull};
  for (auto e : expected) EXPECT_EQ(rng.next(), e);
}

TEST(FastRandom, UniformBelowStaysInRangeAndReachesEveryValue) {
  auto& rng = thread_fast_rng();
  std::set<std::uint64_t> seen;
  // About 540 draws fall to each of the 37 values, so a missing one points to a fault rather than
  // chance.
  for (int i = 0; i < 20000; ++i) {
    auto v = uniform_below(rng, 37);
    ASSERT_LT(v, 37u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 37u);
  // The smallest legal bound: the threshold is 0, so the first draw is accepted and its remainder
  // is 0.
  EXPECT_EQ(uniform_below(rng, 1), 0u);
}

TEST(FastRandom, ThreadsSeedTheirOwnGenerators) {
  auto a = Xoshiro256pp::from_os();
  auto b = Xoshiro256pp::from_os();
  // Two independent seedings give the same first value only about once in 2^64 runs.
  EXPECT_NE(a.next(), b.next());
}

}  // namespace
}  // namespace zelmio::base
