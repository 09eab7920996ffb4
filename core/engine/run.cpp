#include "core/engine/run.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "base/first_of.h"
#include "core/engine/tasks.h"
#include "core/inbound/setup.h"

namespace zelmio::core::engine {

namespace {

std::mutex g_builder_mu;
InboundBuilder g_builder = inbound::build_inbounds;

// Marks the run as ended when the main task finishes or is torn down.
struct EndedMark {
  std::shared_ptr<std::atomic<bool>> flag;
  ~EndedMark() {
    if (flag) flag->store(true);
  }
};

// Runs one inbound. The runner (and with it every socket of the inbound)
// is released before the lease, so a closed lease channel means closed
// listeners.
base::Task<InboundResult> run_inbound(base::Sender<std::uint8_t> lease, InboundRunner runner) {
  struct Held {
    base::Sender<std::uint8_t> lease;
    InboundRunner runner;
  };
  Held held{std::move(lease), std::move(runner)};
  co_return co_await held.runner.run();
}

}  // namespace

void set_inbound_builder(InboundBuilder builder) {
  std::lock_guard lock(g_builder_mu);
  g_builder = std::move(builder);
}

InboundBuilder inbound_builder() {
  std::lock_guard lock(g_builder_mu);
  return g_builder;
}

base::Task<void> wait_stop_signal(base::Receiver<std::uint8_t> stop) { (void)co_await stop.recv(); }

base::Task<std::expected<void, EngineError>> run_inbounds(Inbounds inbounds) {
  // Each inbound on a strand of its own, in parallel with the others.
  auto ex = base::root_executor(co_await boost::asio::this_coro::executor);
  std::vector<base::JoinHandle<InboundResult>> tasks;
  // Aborting this task drops these owners, which aborts every inbound.
  std::vector<base::AbortOnDrop<InboundResult>> owners;
  for (auto* member : {&inbounds.socks, &inbounds.http, &inbounds.tun, &inbounds.dns}) {
    if (!*member) continue;
    auto h = base::spawn(ex, run_inbound(inbounds.lease, std::move(**member)));
    member->reset();
    tasks.push_back(h);
    owners.emplace_back(h);
  }
  inbounds.lease.reset();
  if (tasks.empty()) co_return std::expected<void, EngineError>{};
  auto [index, outcome] = co_await base::join_first(tasks);
  (void)index;
  if (!outcome) co_return std::unexpected(EngineError::inbound(InboundError::join(outcome.error())));
  if (!*outcome) co_return std::unexpected(EngineError::inbound(outcome->error()));
  co_return std::expected<void, EngineError>{};
}

base::Task<std::expected<void, EngineError>> run_engine(RunInputs in) {
  EndedMark mark{in.ended};
  auto ex = base::root_executor(co_await boost::asio::this_coro::executor);
  auto waiter = base::spawn(ex, wait_stop_signal(std::move(in.stop)));
  base::AbortOnDrop<void> waiter_owner(waiter);

  auto built = co_await inbound_builder()(in.context, in.focus, std::move(in.inbounds));
  if (!built) {
    mark.flag->store(true);
    co_await in.output->send_event(event::Terminal{});
    co_return std::unexpected(EngineError::inbound(built.error()));
  }

  auto [lease, listeners_closed] = base::make_channel<std::uint8_t>(1);
  built->lease = std::move(lease);
  auto manager = base::spawn(ex, [](Inbounds ib) -> base::Task<void> {
    (void)co_await run_inbounds(std::move(ib));
  }(std::move(*built)));
  base::AbortOnDrop<void> manager_owner(manager);
  auto tick = base::spawn(ex, flow_tick_task(in.line_id, in.context, in.flow, in.output, in.share));
  base::AbortOnDrop<void> tick_owner(tick);

  // The run's three tasks, in the order the first to end is looked for.
  enum RunTask : std::size_t { kStopWaiter, kInboundManager, kTrafficTick };
  std::vector<base::JoinHandle<void>> three{waiter, manager, tick};
  auto [index, outcome] = co_await base::join_first(three);
  (void)outcome;
  mark.flag->store(true);
  waiter_owner = {};
  manager_owner = {};
  tick_owner = {};
  // The run is over once every inbound has closed its sockets, so that a
  // new run can bind the same ports.
  (void)co_await listeners_closed.recv();
  // A run that ends other than by a stop tells the client; the tick has
  // already sent its own Terminal when it ended.
  if (index == kInboundManager) co_await in.output->send_event(event::Terminal{});
  co_return std::expected<void, EngineError>{};
}

}  // namespace zelmio::core::engine
