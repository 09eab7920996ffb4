#pragma once
// The small one-shot tasks around a start and a stop, and the traffic tick.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/task.h"
#include "core/context/context.h"
#include "core/context/events.h"

namespace zelmio::core::engine {

// Sleeps, then sends the event, unless the run it belongs to has already
// ended (a Started after the run's Terminal would mislead the client).
base::Task<void> delayed_event_task(EngineEvent event, std::chrono::milliseconds delay,
                                    std::shared_ptr<EventOutput> output, std::shared_ptr<std::atomic<bool>> run_ended);
base::Task<void> stop_shutdown_task(base::Sender<std::uint8_t> stop);
base::Task<void> terminal_event_task(std::shared_ptr<EventOutput> output);
base::Task<void> ping_failed_task(std::string tag, std::shared_ptr<EventOutput> output);
base::Task<void> output_run_task(std::shared_ptr<EventOutput> output);

// Every tick: Flow, Sync for share lines, a traffic report (a failed one is
// passed on as a trace report); ends after Sync and Terminal when no balance
// is left, or after Terminal when a trace report answers "Terminal".
base::Task<void> flow_tick_task(std::int64_t line_id, std::shared_ptr<const AppContext> context,
                                std::shared_ptr<FlowReporter> reporter, std::shared_ptr<EventOutput> output,
                                bool share);

}  // namespace zelmio::core::engine
