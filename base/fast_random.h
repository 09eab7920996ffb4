#pragma once
// A fast, non-cryptographic generator (xoshiro256++) for values that need to
// be unpredictable to nobody: padding lengths and session ids. One per
// thread, seeded once from the operating system, so no lock is taken.

#include <array>
#include <cstdint>

namespace zelmio::base {

class Xoshiro256pp {
 public:
  explicit Xoshiro256pp(const std::array<std::uint64_t, 4>& seed) : s_(seed) {}
  // A generator seeded from the operating system's random source.
  static Xoshiro256pp from_os();

  std::uint64_t next();

 private:
  std::array<std::uint64_t, 4> s_;
};

// The calling thread's generator.
Xoshiro256pp& thread_fast_rng();

// A uniformly distributed value in [0, bound) (bound > 0), without the bias of
// a plain modulo.
std::uint64_t uniform_below(Xoshiro256pp& rng, std::uint64_t bound);

}  // namespace zelmio::base
