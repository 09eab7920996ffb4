#include "core/proxy/memory_trim.h"

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "core/context/timings.h"
#include "platform/memory.h"

namespace zelmio::core::proxy {

namespace {

std::atomic<int> g_live{0};
std::atomic<std::uint64_t> g_started{0};  // relays begun, ever
std::atomic<bool> g_pending{false};       // a delayed trim is armed
std::atomic<std::uint64_t> g_trims{0};

// Clears the armed flag when the timer's handler goes, run or dropped with
// its event loop, so that a loop that stops never blocks later trims.
struct Armed {
  ~Armed() { g_pending = false; }
};

void arm_trim(const base::Executor& ex) {
  if (g_pending.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, engine::engine_timings().memory_trim_delay);
  std::uint64_t started = g_started.load();
  timer->async_wait([timer, ex, started, armed = std::make_shared<Armed>()](boost::system::error_code ec) mutable {
    armed.reset();
    if (ec || g_live.load() != 0) return;  // the next last relay arms again
    if (g_started.load() != started) {
      // Relays came and went meanwhile: wait for a quiet spell.
      arm_trim(ex);
      return;
    }
    platform::trim_memory();
    ++g_trims;
  });
}

}  // namespace

LiveRelay::LiveRelay(base::Executor ex) : ex_(std::move(ex)) {
  ++g_started;
  ++g_live;
}

LiveRelay::~LiveRelay() {
  if (--g_live == 0) arm_trim(ex_);
}

int live_relays() { return g_live.load(); }
std::uint64_t memory_trims() { return g_trims.load(); }

}  // namespace zelmio::core::proxy
