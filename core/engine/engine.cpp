/*
 * Drives the engine through two locked globals: the runtime slots (context, output, flow, focus)
 * and the exit state (stop sender, last run). set_engine_context must succeed before start_engine,
 * which refuses to start without a context, an output and a flow. A start stores the stop sender,
 * whose presence is what engine_is_running reports; stop_engine takes it out and hands it to a
 * task. Where both locks are needed, the runtime lock comes before the exit lock, an order to
 * keep, since mixed orders can deadlock.
 */
#include "core/engine/engine.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/first_of.h"
#include "core/acl/load.h"
#include "core/engine/run.h"
#include "core/context/state.h"
#include "core/engine/tasks.h"
#include "core/context/timings.h"
#include "core/outbound/links.h"

namespace zelmio::core::engine {

namespace {

EngineError setup(std::string text) { return EngineError::setup_env(std::move(text)); }

// Waits, bounded, for the previous run's main task to end, so that its
// listeners are closed before the new run binds the same ports.
base::Task<void> wait_previous_run(base::JoinHandle<void> last) {
  // With no previous run, or one that has ended, there is nothing to wait for and no timer is
  // spawned.
  if (!last || last.is_finished()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = base::spawn(ex, base::sleep_for(engine_timings().previous_run_wait));
  // Ends the timer when the previous run finishes first; a run that outlasts the timer is not
  // aborted here, and the start goes on.
  base::AbortOnDrop<void> timer_owner(timer);
  std::vector<base::JoinHandle<void>> two{last, timer};
  (void)co_await base::join_first(two);
}

}  // namespace

EngineResult set_engine_context(EngineEnv env, Config config, std::uint64_t interface_luid) {
  auto guard = engine_runtime().write();
  if (!guard) return std::unexpected(setup("runtime lock err"));
  auto& rt = **guard;
  // Copied out before env is moved from.
  std::string folder = env.rule_folder;
  rt.environment = std::move(env);
  relay::ConnectOpts opts;
  opts.interface_luid = interface_luid;
  // On failure the old context stays, though the new environment is already stored.
  auto ctx = acl::load_acl(std::move(opts), std::move(folder), std::move(config));
  if (!ctx) return std::unexpected(ctx.error());
  rt.context = std::make_shared<const AppContext>(std::move(*ctx));
  return {};
}

base::Task<EngineResult> start_engine(std::vector<InboundConfig> inbounds, Outbound outbound) {
  // A run that was never stopped is told to stop now; its main task is kept so
  // that we can wait for it outside the locks.
  base::JoinHandle<void> previous;
  {
    auto rt = engine_runtime().read();
    if (!rt) co_return std::unexpected(setup("setup lock err"));
    auto exit = engine_exit().lock();
    if (!exit) co_return std::unexpected(setup("exit lock err"));
    auto& ex = **exit;
    if (ex.stop) {
      // The channel holds one message and each handle sends once, so this never waits.
      ex.stop->try_send(0);
      ex.stop.reset();
    }
    previous = ex.last_run;
  }
  co_await wait_previous_run(previous);

  // The locks are taken afresh, since the slots may have changed during the wait.
  auto rt_guard = engine_runtime().read();
  if (!rt_guard) co_return std::unexpected(setup("setup lock err"));
  auto exit_guard = engine_exit().lock();
  if (!exit_guard) co_return std::unexpected(setup("exit lock err"));
  const auto& rt = **rt_guard;
  auto& exit = **exit_guard;
  if (exit.stop) {
    // Another start slipped in while we waited; it is stopped like any other.
    exit.stop->try_send(0);
    exit.stop.reset();
  }
  if (!rt.context) co_return std::unexpected(setup("runtime start,but context not set"));
  if (!rt.output) co_return std::unexpected(setup("runtime start,but output not set"));
  if (!rt.flow) co_return std::unexpected(setup("runtime start,but flow not set"));

  auto [stop_tx, stop_rx] = base::make_channel<std::uint8_t>(1);

  // The link is parsed before anything is spawned, so a bad one leaves the engine idle with no
  // stop handle.
  auto settings = outbound::outbound_from_link(outbound.settings);
  if (!settings) co_return std::unexpected(EngineError::outbound(settings.error()));
  rt.focus->store(std::make_shared<const FocusedLine>(FocusedLine{outbound.tag, std::move(*settings)}));

  if (!rt.runtime) co_return std::unexpected(setup("runtime start, read engin failed"));
  auto slot_guard = rt.runtime->read();
  if (!slot_guard || !**slot_guard) co_return std::unexpected(setup("runtime start, read engin failed"));
  const std::unique_ptr<base::Runtime>& runtime_ptr = **slot_guard;
  base::Runtime& runtime = *runtime_ptr;

  // Shared by the run, which sets it at its end, and the delayed Started, which is then dropped.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  RunInputs in{std::move(inbounds), std::move(stop_rx), rt.context, rt.focus, rt.output, rt.flow,
               outbound.id,         outbound.type == "share", ended};
  // The lambda captures nothing: the inputs are a parameter, so they live on in the coroutine's
  // frame after the lambda is gone.
  auto run = runtime.spawn([](RunInputs in) -> base::Task<void> { (void)co_await run_engine(std::move(in)); }(
      std::move(in)));
  runtime.spawn(delayed_event_task(event::Started{}, engine_timings().started_delay, rt.output, ended));
  exit.stop = std::move(stop_tx);
  exit.last_run = run;
  co_return EngineResult{};
}

EngineResult stop_engine() {
  auto rt_guard = engine_runtime().read();
  if (!rt_guard) return std::unexpected(setup("setup lock err"));
  auto exit_guard = engine_exit().lock();
  if (!exit_guard) return std::unexpected(setup("lock err"));
  const auto& rt = **rt_guard;
  auto& exit = **exit_guard;
  // Moving from an optional leaves it engaged, so the reset below is needed, or engine_is_running
  // would still say true.
  std::optional<base::Sender<std::uint8_t>> stop = std::move(exit.stop);
  exit.stop.reset();
  if (rt.runtime) {
    if (stop) spawn_on(*rt.runtime, stop_shutdown_task(std::move(*stop)));
    if (rt.output) spawn_on(*rt.runtime, terminal_event_task(rt.output));
  }
  return {};
}

// Reports the stop handle, not the task: a run that ended by itself still counts as running until
// a stop or a start clears the handle.
std::expected<bool, EngineError> engine_is_running() {
  auto exit_guard = engine_exit().lock();
  if (!exit_guard) return std::unexpected(setup("lock err"));
  return (**exit_guard).stop.has_value();
}

}  // namespace zelmio::core::engine
