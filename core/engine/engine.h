#pragma once
// The operations through which the host drives the engine.

#include <cstdint>
#include <expected>
#include <vector>

#include "base/task.h"
#include "core/context/config.h"
#include "core/context/context.h"
#include "core/context/error.h"
#include "core/context/inbound_config.h"

namespace zelmio::core::engine {

using EngineResult = std::expected<void, EngineError>;

// Stores the environment and builds the engine context from the configuration.
[[nodiscard]] EngineResult set_engine_context(EngineEnv env, Config config, std::uint64_t interface_luid);

// Stops a run that was not stopped, parses the line, spawns the run and the
// delayed Started event, and returns without waiting for the run. It waits
// (bounded) for the previous run to close its listeners first, so it is a
// coroutine: the wait never holds a worker thread.
base::Task<EngineResult> start_engine(std::vector<InboundConfig> inbounds, Outbound outbound);

// Tells a running engine to stop and raises Terminal; does not wait for the run.
[[nodiscard]] EngineResult stop_engine();

// True from a successful start until the next stop.
[[nodiscard]] std::expected<bool, EngineError> engine_is_running();

}  // namespace zelmio::core::engine
