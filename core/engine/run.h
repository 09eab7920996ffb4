#pragma once
// An engine run: the main task, its stop waiter and the inbound manager.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "core/context/context.h"
#include "core/context/error.h"
#include "core/context/events.h"
#include "core/context/inbound_config.h"
#include "core/context/inbounds.h"

namespace zelmio::core::engine {

class FocusOutboundSlot;

using InboundBuilder = std::function<base::Task<std::expected<Inbounds, InboundError>>(
    std::shared_ptr<const AppContext>, std::shared_ptr<FocusOutboundSlot>, std::vector<InboundConfig>)>;

// The builder the engine uses (the inbound set-up unless a test replaces it).
void set_inbound_builder(InboundBuilder builder);
InboundBuilder inbound_builder();

struct RunInputs {
  std::vector<InboundConfig> inbounds;
  base::Receiver<std::uint8_t> stop;
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<FocusOutboundSlot> focus;
  std::shared_ptr<EventOutput> output;
  std::shared_ptr<FlowReporter> flow;
  std::int64_t line_id = 0;
  bool share = false;
  // Set once the run has ended, for whatever reason.
  std::shared_ptr<std::atomic<bool>> ended;
};

base::Task<std::expected<void, EngineError>> run_engine(RunInputs in);
base::Task<void> wait_stop_signal(base::Receiver<std::uint8_t> stop);
base::Task<std::expected<void, EngineError>> run_inbounds(Inbounds inbounds);

}  // namespace zelmio::core::engine
