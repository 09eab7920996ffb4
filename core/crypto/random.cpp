#include "core/crypto/random.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include <openssl/rand.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "base/bytes.h"

namespace zelmio::core::crypto {

namespace {

bool draw(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

// Counts forks; a pool filled under an older count is stale.
std::atomic<unsigned> fork_count{0};

#ifndef _WIN32
void after_fork_in_child() { fork_count.fetch_add(1, std::memory_order_relaxed); }
#endif

void watch_forks() {
#ifndef _WIN32
  static const bool watched = ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)watched;
#endif
}

struct Pool {
  static constexpr std::size_t kSize = 512;
  std::uint8_t bytes[kSize];
  std::size_t next = kSize;  // nothing left before the first fill
  unsigned forks = 0;
  ~Pool() { base::secure_zero(bytes, sizeof bytes); }
};

thread_local Pool pool;

}  // namespace

bool secure_random(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  // Larger draws go straight to the generator.
  if (out.size() > Pool::kSize / 8) return draw(out);
  watch_forks();
  unsigned forks = fork_count.load(std::memory_order_relaxed);
  if (pool.forks != forks || Pool::kSize - pool.next < out.size()) {
    if (!draw(pool.bytes)) return false;
    pool.next = 0;
    pool.forks = forks;
  }
  std::memcpy(out.data(), pool.bytes + pool.next, out.size());
  // Bytes handed out do not stay behind.
  base::secure_zero(pool.bytes + pool.next, out.size());
  pool.next += out.size();
  return true;
}

}  // namespace zelmio::core::crypto
