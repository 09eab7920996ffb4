#pragma once
// The engine set-up the in-process proxy benchmarks share: every descriptor
// the process may have (thousands of idle connections are measured), the
// engine runtime's executor, a rule context in mode 2 and a focused line that
// nothing listens behind, so that only DIRECT routes are taken.

#include <sys/resource.h>

#include <memory>

#include "core/context/context.h"
#include "core/context/state.h"
#include "core/outbound/links.h"
#include "tests/support/engine_context.h"

namespace zelmio::bench {

struct BenchEngine {
  base::Executor ex;
  std::shared_ptr<const core::engine::AppContext> context;
  std::shared_ptr<core::engine::FocusOutboundSlot> focus;
};

inline BenchEngine bench_engine() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  BenchEngine e;
  {
    auto slot = core::engine::engine_runtime_slot();
    auto guard = slot->read();
    e.ex = (**guard)->executor();
  }
  e.context = testing::engine_context(2);
  e.focus = std::make_shared<core::engine::FocusOutboundSlot>();
  e.focus->store(std::make_shared<const core::engine::FocusedLine>(core::engine::FocusedLine{
      "bench", *core::outbound::outbound_from_link("ss://aes-256-gcm:bench@127.0.0.1:1")}));
  return e;
}

}  // namespace zelmio::bench
