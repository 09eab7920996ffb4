#pragma once
// Memory of ended relays given back to the system. Each relay counts itself
// while it runs; once the last one has ended and no new one has begun for
// the trim delay, the allocator's free memory goes back, so a burst of
// connections leaves no resident memory behind. A steady stream of short
// connections keeps reusing that memory and is never trimmed under it.

#include <cstdint>

#include "base/task.h"

namespace zelmio::core::proxy {

class LiveRelay {
 public:
  // ex: where the delayed trim runs.
  explicit LiveRelay(base::Executor ex);
  ~LiveRelay();
  LiveRelay(const LiveRelay&) = delete;
  LiveRelay& operator=(const LiveRelay&) = delete;

 private:
  base::Executor ex_;
};

// Relays running now, and trims done so far (for tests).
int live_relays();
std::uint64_t memory_trims();

}  // namespace zelmio::core::proxy
