/*
 * Sends the engine's events from tasks of their own, so that a start or a stop need not wait for
 * the output. The tasks hold their arguments by value or shared pointer and so can outlive their
 * caller. The traffic tick loops until the balance is gone, a trace answers Terminal or its owner
 * aborts it; within a run, its return ends the whole run.
 */
#include "core/engine/tasks.h"

#include "base/runtime.h"
#include "core/context/timings.h"

namespace zelmio::core::engine {

base::Task<void> delayed_event_task(EngineEvent event, std::chrono::milliseconds delay,
                                    std::shared_ptr<EventOutput> output, std::shared_ptr<std::atomic<bool>> run_ended) {
  co_await base::sleep_for(delay);
  // Checked after the sleep, since the run may end during it; a null flag means the event is sent
  // regardless of a run.
  if (run_ended && run_ended->load()) co_return;
  co_await output->send_event(std::move(event));
}

base::Task<void> stop_shutdown_task(base::Sender<std::uint8_t> stop) {
  (void)co_await stop.send(0);
  stop.reset();
}

base::Task<void> terminal_event_task(std::shared_ptr<EventOutput> output) {
  co_await output->send_event(event::Terminal{});
}

base::Task<void> ping_failed_task(std::string tag, std::shared_ptr<EventOutput> output) {
  co_await output->send_event(event::Ping{std::move(tag), -2});
}

base::Task<void> output_run_task(std::shared_ptr<EventOutput> output) { co_await output->output_run(); }

base::Task<void> flow_tick_task(std::int64_t line_id, std::shared_ptr<const AppContext> context,
                                std::shared_ptr<FlowReporter> reporter, std::shared_ptr<EventOutput> output,
                                bool share) {
  base::Interval interval(co_await boost::asio::this_coro::executor, engine_timings().flow_tick);
  for (;;) {
    // The first tick comes at once, the later ones at the interval.
    co_await interval.tick();
    std::uint64_t rx = context->counters->load_rx();
    std::uint64_t tx = context->counters->load_tx();
    auto total = static_cast<std::int64_t>(tx + rx);
    auto [balance, first] = reporter->reporter_balance();
    (void)first;
    // No balance left: flow + pflow at or below zero, so that a negative
    // balance from the backend cannot keep an engine running.
    if (balance <= 0) {
      co_await output->send_event(reporter->reporter_local_sync(total));
      co_await output->send_event(event::Terminal{});
      co_return;
    }
    co_await output->send_event(event::Flow{line_id, rx, tx});
    if (share) co_await output->send_event(reporter->reporter_local_sync(total));
    auto report = co_await reporter->reporter_report_flow(line_id, total);
    if (report) continue;
    auto trace = co_await reporter->reporter_report_trace(1, report.error().display());
    // Only this exact text ends the tick; a trace that itself fails, or another answer, lets it go
    // on.
    if (trace && *trace == "Terminal") {
      co_await output->send_event(event::Terminal{});
      co_return;
    }
  }
}

}  // namespace zelmio::core::engine
