#pragma once
// The engine's process-wide state: EngineRuntime (environment, focused line,
// the async runtime, context, event output and flow reporter) behind one
// read-write lock, and EngineExit, the running engine's stop handle. Locks
// are always taken EngineRuntime first, then EngineExit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/locks.h"
#include "base/runtime.h"
#include "core/context/context.h"
#include "core/context/events.h"

namespace zelmio::core::outbound {
struct FocusedLine;
}

namespace zelmio::core::engine {

using outbound::FocusedLine;

// Holder of the focused line: replaced with one atomic exchange, read
// without a lock; readers keep the snapshot they took.
class FocusOutboundSlot {
 public:
  void store(std::shared_ptr<const FocusedLine> line) { line_.store(std::move(line)); }
  std::shared_ptr<const FocusedLine> load() const { return line_.load(); }

 private:
  std::atomic<std::shared_ptr<const FocusedLine>> line_;
};

using RuntimeSlot = base::PoisonRwLock<std::unique_ptr<base::Runtime>>;

struct EngineRuntime {
  std::optional<EngineEnv> environment;
  std::shared_ptr<FocusOutboundSlot> focus = std::make_shared<FocusOutboundSlot>();
  std::shared_ptr<RuntimeSlot> runtime;
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<EventOutput> output;
  std::shared_ptr<FlowReporter> flow;
};

struct EngineExit {
  std::optional<base::Sender<std::uint8_t>> stop;
  // The last run's main task, so that a new run can wait for it to let go of
  // its listeners.
  base::JoinHandle<void> last_run;
};

// Created on first use; creating it builds the runtime.
base::PoisonRwLock<EngineRuntime>& engine_runtime();
base::PoisonMutex<EngineExit>& engine_exit();

// Spawns on the engine runtime under its own read lock; the task is dropped
// unstarted when that lock is poisoned or no runtime could be built.
template <class T>
std::optional<base::JoinHandle<T>> spawn_on(RuntimeSlot& slot, base::Task<T> task) {
  auto guard = slot.read();
  if (!guard || !**guard) return std::nullopt;
  return (**guard)->spawn(std::move(task));
}

// The runtime slot of EngineRuntime (taking its lock briefly).
std::shared_ptr<RuntimeSlot> engine_runtime_slot();

template <class T>
std::optional<base::JoinHandle<T>> spawn_on_engine_runtime(base::Task<T> task) {
  auto slot = engine_runtime_slot();
  if (!slot) return std::nullopt;
  return spawn_on(*slot, std::move(task));
}

// For tests: clears every slot but the runtime, and the stop handle.
void reset_engine_state_for_test();

}  // namespace zelmio::core::engine
