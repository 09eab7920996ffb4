#include "core/engine/run.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "base/first_of.h"
#include "core/engine/tasks.h"

namespace zelmio::core::engine {

namespace {

// Until the inbound modules exist a run has no inbounds; the records are
// still checked so that a bad list fails as it will later.
base::Task<std::expected<Inbounds, InboundError>> no_inbounds(std::shared_ptr<const AppContext>,
                                                              std::shared_ptr<FocusOutboundSlot>,
                                                              std::vector<InboundConfig> configs) {
  for (const auto& c : configs) {
    if (c.tag == "tun" && !c.path) co_return std::unexpected(InboundError{"wintun dll path not config"});
    if (c.tag != "dns" && c.tag != "tun" && c.tag != "socks" && c.tag != "http" && c.tag != "redir") {
      co_return std::unexpected(InboundError{"not support inbound tag " + c.tag});
    }
  }
  co_return Inbounds{};
}

std::mutex g_builder_mu;
InboundBuilder g_builder = no_inbounds;

// Marks the run as ended when the main task finishes or is torn down.
struct EndedMark {
  std::shared_ptr<std::atomic<bool>> flag;
  ~EndedMark() {
    if (flag) flag->store(true);
  }
};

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
  if (inbounds.runners.empty()) co_return std::expected<void, EngineError>{};
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<base::JoinHandle<InboundResult>> tasks;
  // Aborting this task drops these owners, which aborts every inbound.
  std::vector<base::AbortOnDrop<InboundResult>> owners;
  for (auto& r : inbounds.runners) {
    auto h = base::spawn(ex, r.run());
    tasks.push_back(h);
    owners.emplace_back(h);
  }
  auto [index, outcome] = co_await base::join_first(tasks);
  (void)index;
  if (!outcome) co_return std::unexpected(EngineError::inbound(InboundError{outcome.error().display()}));
  if (!*outcome) co_return std::unexpected(EngineError::inbound(outcome->error()));
  co_return std::expected<void, EngineError>{};
}

base::Task<std::expected<void, EngineError>> run_engine(RunInputs in) {
  EndedMark mark{in.ended};
  auto ex = co_await boost::asio::this_coro::executor;
  auto waiter = base::spawn(ex, wait_stop_signal(std::move(in.stop)));
  base::AbortOnDrop<void> waiter_owner(waiter);

  auto built = co_await inbound_builder()(in.context, in.focus, std::move(in.inbounds));
  if (!built) {
    mark.flag->store(true);
    co_await in.output->send_event(event::Terminal{});
    co_return std::unexpected(EngineError::inbound(built.error()));
  }

  auto manager = base::spawn(ex, [](Inbounds ib) -> base::Task<void> {
    (void)co_await run_inbounds(std::move(ib));
  }(std::move(*built)));
  base::AbortOnDrop<void> manager_owner(manager);
  auto tick = base::spawn(ex, flow_tick_task(in.line_id, in.context, in.flow, in.output, in.share));
  base::AbortOnDrop<void> tick_owner(tick);

  std::vector<base::JoinHandle<void>> three{waiter, manager, tick};
  auto [index, outcome] = co_await base::join_first(three);
  (void)outcome;
  mark.flag->store(true);
  // Aborting the other two happens as their owners go out of scope. A run
  // that ends other than by a stop tells the client; the tick has already
  // sent its own Terminal when it ended.
  if (index == 1) {
    manager_owner = {};
    tick_owner = {};
    co_await in.output->send_event(event::Terminal{});
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace zelmio::core::engine
