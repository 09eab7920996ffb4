/*
 * Produces fast pseudo-random numbers from a four-word state that from_os seeds and next advances.
 * thread_fast_rng keeps one generator per thread, and uniform_below draws from a given generator
 * until a value fits its range without bias.
 */
#include "base/fast_random.h"

#include <chrono>
#include <random>
#include <span>

#include "base/clock.h"

namespace zelmio::base {

namespace {

// k must be 1 to 63; with 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Spreads one 64-bit value over the state when the system generator fails.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

Xoshiro256pp Xoshiro256pp::from_os() {
  std::array<std::uint64_t, 4> seed{};
  auto bytes = std::as_writable_bytes(std::span(seed));
  // An all-zero state would yield zeros forever, so it is replaced just like a failed read.
  if (!fill_random({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}) ||
      (seed[0] | seed[1] | seed[2] | seed[3]) == 0) {
    std::uint64_t x = std::random_device{}() ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& s : seed) s = splitmix64(x);
  }
  return Xoshiro256pp(seed);
}

std::uint64_t Xoshiro256pp::next() {
  // The result comes from the old state, so it must be computed before the updates. Those feed on
  // each other and can't be reordered.
  const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

Xoshiro256pp& thread_fast_rng() {
  // Seeded at the thread's first call; the reference must not be used from other threads.
  thread_local Xoshiro256pp rng = Xoshiro256pp::from_os();
  return rng;
}

std::uint64_t uniform_below(Xoshiro256pp& rng, std::uint64_t bound) {
  // Values below 2^64 mod bound would make the low results more likely.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t r = rng.next();
    // For bound 10 the threshold is 6: drawing again on 0 to 5 leaves a count of values divisible
    // by 10. A bound of 0 would divide by zero.
    if (r >= threshold) return r % bound;
  }
}

}  // namespace zelmio::base
