/*
 * Keeps the engine's process-wide state in two objects built on first use and never destroyed, so
 * tasks still running at process exit can reach them.
 */
#include "core/context/state.h"

#include "base/log.h"

namespace zelmio::core::engine {

namespace {

std::shared_ptr<RuntimeSlot> build_runtime() {
  auto rt = base::Runtime::create(base::RuntimeOptions{4, 512, std::chrono::seconds(10)});
  if (!rt) {
    // The engine cannot work without its runtime; say so instead of ending silently.
    base::log_error("engine", "runtime could not start: " + rt.error().display());
    // An empty slot rather than null: spawn_on finds no runtime in it and returns nullopt.
    return std::make_shared<RuntimeSlot>();
  }
  return std::make_shared<RuntimeSlot>(std::move(*rt));
}

}  // namespace

base::PoisonRwLock<EngineRuntime>& engine_runtime() {
  static auto* state = [] {
    auto* s = new base::PoisonRwLock<EngineRuntime>();
    (**s->write()).runtime = build_runtime();
    return s;
  }();
  return *state;
}

base::PoisonMutex<EngineExit>& engine_exit() {
  static auto* exit = new base::PoisonMutex<EngineExit>();
  return *exit;
}

std::shared_ptr<RuntimeSlot> engine_runtime_slot() {
  // The lock lasts only for the copy; the returned pointer keeps the slot alive afterwards. A
  // poisoned lock gives null.
  auto guard = engine_runtime().read();
  if (!guard) return nullptr;
  return (**guard).runtime;
}

void reset_engine_state_for_test() {
  // This guard ends before the exit lock is taken, so the two are never held together here.
  if (auto g = engine_runtime().write()) {
    auto& s = **g;
    s.environment.reset();
    s.focus = std::make_shared<FocusOutboundSlot>();
    s.context.reset();
    s.output.reset();
    s.flow.reset();
  }
  if (auto g = engine_exit().lock()) {
    (**g).stop.reset();
    (**g).last_run = {};
  }
}

}  // namespace zelmio::core::engine
