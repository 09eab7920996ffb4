// The LRU map with a lifetime: expiry by last use, refresh on hits,
// eviction of the least recently used at capacity, values destroyed as they
// leave.
#include "base/lru_ttl.h"

#include <gtest/gtest.h>

#include <memory>

namespace zelmio::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the values alive, so that the test sees when one is destroyed.
struct Tracked {
  explicit Tracked(int* alive) : alive_(alive) { ++*alive_; }
  Tracked(Tracked&& o) noexcept : alive_(std::exchange(o.alive_, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (alive_) --*alive_;
  }
  int* alive_;
};

TEST(LruTtlMap, ExpiresByLastUseAndRefreshesOnHits) {
  int alive = 0;
  LruTtlMap<int, Tracked> m(10s, std::nullopt);
  auto t0 = Clock::time_point{} + 1000s;
  m.insert(1, Tracked(&alive), t0);
  m.insert(2, Tracked(&alive), t0);
  EXPECT_NE(m.get(1, t0 + 8s), nullptr);  // 1 used at t0 + 8 s
  EXPECT_NE(m.get(2, t0 + 10s), nullptr);  // exactly the lifetime: still there
  EXPECT_EQ(m.purge_expired(t0 + 17s), 0u);
  EXPECT_EQ(m.get(2, t0 + 21s), nullptr);  // 2 last used at t0 + 10 s
  EXPECT_EQ(m.size(), 0u);                 // and 1 went too (t0 + 8 s)
  EXPECT_EQ(alive, 0);
}

TEST(LruTtlMap, EvictsTheLeastRecentlyUsedAtCapacity) {
  int alive = 0;
  LruTtlMap<int, Tracked> m(100s, 3);
  auto t = Clock::time_point{} + 1000s;
  for (int k : {1, 2, 3}) m.insert(k, Tracked(&alive), t);
  m.get(1, t);
  m.insert(4, Tracked(&alive), t);
  EXPECT_EQ(m.peek(2), nullptr);
  EXPECT_NE(m.peek(1), nullptr);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(alive, 3);
  m.insert(4, Tracked(&alive), t);  // a replaced value goes at once
  EXPECT_EQ(alive, 3);
  EXPECT_EQ(m.remove_if([](int k, Tracked&) { return k % 2 == 1; }), 2u);
  EXPECT_EQ(alive, 1);
}

}  // namespace
}  // namespace zelmio::base
