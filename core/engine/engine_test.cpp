#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/engine/engine.h"
#include "core/engine/run.h"
#include "core/engine/state.h"
#include "core/engine/tasks.h"
#include "core/engine/timings.h"

namespace zelmio::core::engine {
namespace {

using namespace std::chrono_literals;

// Records event texts with the time they arrived.
class RecordingOutput : public EventOutput {
 public:
  base::Task<void> send_event(EngineEvent e) override {
    std::lock_guard lock(mu_);
    events_.push_back({e.index(), std::chrono::steady_clock::now()});
    co_return;
  }
  base::Task<void> output_run() override { co_return; }
  std::vector<std::size_t> kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> k;
    for (auto& e : events_) k.push_back(e.first);
    return k;
  }
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> events_;
};

class FixedReporter : public FlowReporter {
 public:
  std::int64_t balance = 100;
  std::pair<std::int64_t, std::int64_t> reporter_balance() override { return {balance, balance}; }
  event::Sync reporter_local_sync(std::int64_t) override { return {1, balance, 0}; }
  base::Task<base::Result<std::string>> reporter_report_flow(std::int64_t, std::int64_t) override {
    co_return std::string("not need");
  }
  base::Task<base::Result<std::string>> reporter_report_trace(std::int32_t, std::string) override {
    co_return std::string("ok");
  }
};

constexpr std::size_t kStarted = 1, kFlow = 3, kSync = 4, kTerminal = 7;

template <class T>
T run_sync(base::Task<T> t) {
  auto slot = engine_runtime_slot();
  std::promise<T> p;
  auto f = p.get_future();
  base::Executor ex;
  {
    auto guard = slot->read();
    ex = (**guard)->executor();
  }
  boost::asio::co_spawn(ex, std::move(t), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_engine_state_for_test();
    set_engine_timings(EngineTimings{}.scaled(0.05));  // tick 500 ms, Started after 50 ms
    set_inbound_builder([this](auto, auto, std::vector<InboundConfig>) -> base::Task<std::expected<Inbounds, InboundError>> {
      if (fail_build) co_return std::unexpected(InboundError::tun("create tun failed :x"));
      Inbounds ib;
      ib.socks = InboundRunner([this]() -> base::Task<InboundResult> {
        if (end_inbound_at_once) co_return InboundResult{};
        co_await base::sleep_for(1h);
        co_return InboundResult{};
      });
      co_return ib;
    });
  }
  void install(bool with_output = true) {
    auto g = engine_runtime().write();
    if (with_output) (**g).output = output;
    (**g).flow = reporter;
  }
  std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
  std::shared_ptr<FixedReporter> reporter = std::make_shared<FixedReporter>();
  bool fail_build = false;
  bool end_inbound_at_once = false;
};

Config sample_config() {
  Config c;
  c.log = {"debug", "console"};
  c.acl = Acl::defaults();
  c.dns.platform = {"tls://1.1.1.1", "1.1.1.1"};
  c.dns.local_dns = LocalDns::defaults();
  return c;
}

TEST_F(EngineTest, StartBeforeContextNamesTheMissingSlot) {
  install();
  auto r = run_sync(start_engine({}, Outbound{1, "t", "ss://x", "n"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "setup env failed:runtime start,but context not set");
  EXPECT_FALSE(*engine_is_running());
}

TEST_F(EngineTest, UnsupportedLinkLeavesEngineIdle) {
  install();
  ASSERT_TRUE(set_engine_context(EngineEnv{"tok", "/tmp", 0, 1}, sample_config(), 3));
  auto r = run_sync(start_engine({}, Outbound{1, "t", "vmess://x", "n"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().find("vmess") != std::string::npos) << r.error().display();
  EXPECT_FALSE(*engine_is_running());
}

TEST_F(EngineTest, StopWithoutRunStillRaisesTerminal) {
  install();
  ASSERT_TRUE(stop_engine());
  ASSERT_TRUE(stop_engine());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(output->kinds(), (std::vector<std::size_t>{kTerminal, kTerminal}));
}

TEST_F(EngineTest, ContextCarriesInterfaceAndProxyMode) {
  install();
  auto cfg = sample_config();
  cfg.ctl.proxy_mode = 3;
  ASSERT_TRUE(set_engine_context(EngineEnv{"tok", "/docs", 0, 9}, cfg, 42));
  auto g = engine_runtime().read();
  const auto& ctx = *(**g).context;
  EXPECT_EQ(*ctx.connect_opts.interface_luid, 42u);
  EXPECT_EQ(ctx.control->load_proxy_mode(), 3);
  EXPECT_EQ(ctx.rule_folder, "/docs");
  EXPECT_EQ((**g).environment->uid, 9);
}

}  // namespace
}  // namespace zelmio::core::engine
