/*
 * Drives the engine through its public calls with fakes at its edges: a builder whose inbound
 * sleeps or ends, a reporter with fixed answers and an output that records events. The fixture
 * clears the shared engine state and scales the timings down; a test then installs the fakes, sets
 * a context and starts a run, because a start checks for those slots. Events come from tasks on
 * the engine's runtime, so the tests sleep or poll before they compare. The tick task is also
 * spawned directly, without a run, to cover its branches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/acl/load.h"
#include "core/acl/rule_set.h"
#include "core/acl/test_rule_folder.h"
#include "tests/support/block_on.h"
#include "tests/support/temp_dir.h"
#include "core/engine/engine.h"
#include "core/engine/run.h"
#include "core/context/state.h"
#include "core/engine/tasks.h"
#include "core/context/timings.h"

namespace zelmio::core::engine {
namespace {

using namespace std::chrono_literals;

// Records event texts with the time they arrived.
class RecordingOutput : public EventOutput {
 public:
  // Runs on the engine's threads while the test thread reads, hence the lock; there is no co_await
  // while it is held.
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

// A balance of 100 and reports that succeed keep a tick running; tests change the fields to reach
// its other branches.
class FixedReporter : public FlowReporter {
 public:
  std::atomic<std::int64_t> balance{100};
  bool fail_flow = false;
  std::string trace_answer = "ok";
  std::mutex mu;
  std::vector<std::pair<std::int32_t, std::string>> traces;
  std::pair<std::int64_t, std::int64_t> reporter_balance() override { return {balance, balance}; }
  event::Sync reporter_local_sync(std::int64_t) override { return {1, balance, 0}; }
  base::Task<base::Result<std::string>> reporter_report_flow(std::int64_t, std::int64_t) override {
    if (fail_flow) co_return base::fail_other("network,e:refused");
    co_return std::string("not need");
  }
  base::Task<base::Result<std::string>> reporter_report_trace(std::int32_t type, std::string data) override {
    {
      std::lock_guard lock(mu);
      traces.emplace_back(type, data);
    }
    co_return trace_answer;
  }
};

// Positions of the alternatives in EngineEvent, as index() returns them; they must follow that
// type if its order changes.
constexpr std::size_t kStarted = 1, kFlow = 3, kSync = 4, kTerminal = 7;

// Runs a task on the engine's own runtime and blocks for its result. The executor is copied out
// first, so the slot's lock is not held while the task runs.
template <class T>
T run_sync(base::Task<T> t) {
  auto slot = engine_runtime_slot();
  base::Executor ex;
  {
    auto guard = slot->read();
    ex = (**guard)->executor();
  }
  return ::zelmio::testing::block_on(ex, std::move(t));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine state outlives a test, so each one starts by clearing it.
    reset_engine_state_for_test();
    set_engine_timings(EngineTimings{}.scaled(0.05));  // tick 500 ms, Started after 50 ms
    // The flags are read when the builder or the inbound runs, so a test may set them after SetUp,
    // as long as it does so before the start.
    set_inbound_builder([this](auto, auto, std::vector<InboundConfig>) -> base::Task<std::expected<Inbounds, InboundError>> {
      if (fail_build) co_return std::unexpected(InboundError::tun("create tun failed :x"));
      Inbounds ib;
      ib.socks = InboundRunner([this]() -> base::Task<InboundResult> {
        if (end_inbound_at_once) co_return InboundResult{};
        // Stands for an inbound that serves until the run aborts it.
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

using core::acl::testing::rule_folder_with_main_file;

Config sample_config() {
  Config c;
  c.log = {"debug", "console"};
  c.acl = Acl::defaults();
  c.dns.platform = {"tls://1.1.1.1", "1.1.1.1"};
  c.dns.local_dns = LocalDns::defaults();
  return c;
}

// The slots are checked before the link is parsed, so the link's content plays no part here.
TEST_F(EngineTest, StartBeforeContextNamesTheMissingSlot) {
  install();
  auto r = run_sync(start_engine({}, Outbound{1, "t", "ss://x", "n"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "setup env failed:runtime start,but context not set");
  EXPECT_FALSE(*engine_is_running());
}

TEST_F(EngineTest, UnsupportedLinkLeavesEngineIdle) {
  install();
  // With the context in place the start gets as far as the link, which then fails before a stop
  // handle is stored.
  ASSERT_TRUE(set_engine_context(EngineEnv{"tok", rule_folder_with_main_file(), 0, 1}, sample_config(), 3));
  auto r = run_sync(start_engine({}, Outbound{1, "t", "vmess://x", "n"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().find("vmess") != std::string::npos) << r.error().display();
  EXPECT_FALSE(*engine_is_running());
}

// Two stops give two Terminals: each spawns the Terminal task when there is a runtime and an
// output, with or without a stop handle.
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
  ASSERT_TRUE(set_engine_context(EngineEnv{"tok", rule_folder_with_main_file(), 0, 9}, cfg, 42));
  auto g = engine_runtime().read();
  const auto& ctx = *(**g).context;
  EXPECT_EQ(*ctx.connect_opts.interface_luid, 42u);
  EXPECT_EQ(ctx.control->load_proxy_mode(), 3);
  EXPECT_EQ(ctx.rule_folder, rule_folder_with_main_file());
  EXPECT_EQ((**g).environment->uid, 9);
}

constexpr const char* kLine = "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@192.0.2.1:8388";

// Polls every 5 ms until at least n events are there or the limit is up; the result can be shorter
// or longer than n, so callers check what they need.
std::vector<std::size_t> wait_kinds(RecordingOutput& out, std::size_t n, std::chrono::milliseconds limit = 3s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.kinds().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return out.kinds();
}

TEST_F(EngineTest, StartedFollowsTheDelayAndStopEndsTheRun) {
  install();
  ASSERT_TRUE(set_engine_context(EngineEnv{"tok", rule_folder_with_main_file(), 0, 1}, sample_config(), 3));
  // Taken before the start, so the measured span includes the start and cannot be shorter than the
  // delay.
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_sync(start_engine({}, Outbound{5, "t", kLine, "normal"}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*engine_is_running());
  auto kinds = wait_kinds(*output, 2);
  // The first tick comes at once (Flow), Started after its delay.
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], kFlow);
  auto events = output->events();
  auto started = std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == kStarted; });
  ASSERT_NE(started, events.end());
  EXPECT_GE(started->second - t0, engine_timings().started_delay);
  ASSERT_TRUE(stop_engine());
  EXPECT_FALSE(*engine_is_running());
  auto after = wait_kinds(*output, kinds.size() + 1);
  EXPECT_EQ(after.back(), kTerminal);
  // Two ticks, 1 s at this scale, in which a tick still alive would send a Flow.
  std::this_thread::sleep_for(engine_timings().flow_tick * 2);
  // No Flow after the stop has torn the run down.
  auto settled = output->kinds();
  EXPECT_EQ(std::count(settled.begin() + static_cast<long>(after.size()), settled.end(), kFlow), 0);
}

// The run sets its ended flag before it sends Terminal, so Started, due after 50 ms, is dropped;
// the 150 ms wait covers that moment.
TEST_F(EngineTest, FailedBuildSendsTerminalAndNoLateStarted) {
  install();
  fail_build = true;
  ASSERT_TRUE(set_engine_context(EngineEnv{"tok", rule_folder_with_main_file(), 0, 1}, sample_config(), 3));
  ASSERT_TRUE(run_sync(start_engine({}, Outbound{5, "t", kLine, "normal"})));
  std::this_thread::sleep_for(engine_timings().started_delay * 3);
  EXPECT_EQ(output->kinds(), (std::vector<std::size_t>{kTerminal}));
  // Still Running as far as the stop handle goes, until the next stop.
  EXPECT_TRUE(*engine_is_running());
}

TEST_F(EngineTest, AnInboundThatEndsEndsTheRunWithTerminal) {
  install();
  end_inbound_at_once = true;
  // The run must be seen to end before Started is due; a busy test machine
  // may take longer than the scaled delay for that.
  auto timings = engine_timings();
  timings.started_delay = 500ms;
  set_engine_timings(timings);
  ASSERT_TRUE(set_engine_context(EngineEnv{"tok", rule_folder_with_main_file(), 0, 1}, sample_config(), 3));
  ASSERT_TRUE(run_sync(start_engine({}, Outbound{5, "t", kLine, "normal"})));
  std::this_thread::sleep_for(engine_timings().started_delay * 3);
  // The traffic tick may have sent a Flow before the run ended, so kinds are counted rather than
  // the whole list compared.
  auto kinds = output->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kTerminal), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kStarted), 0);
}

// Each row gives the reporter's answers, the events expected first and whether the task then
// returns by itself. The last two rows differ by one trailing space in the answer: only the exact
// text ends the task.
TEST_F(EngineTest, TrafficTickCases) {
  struct Case {
    const char* name;
    std::int64_t balance;
    bool share, fail_flow;
    std::string trace_answer;
    std::vector<std::size_t> first_events;
    bool ends;
  } cases[] = {
      {"no balance: Sync then Terminal, no Flow", 0, false, false, "ok", {kSync, kTerminal}, true},
      {"negative balance counts as none", -5, false, false, "ok", {kSync, kTerminal}, true},
      {"share line: Flow then Sync", 100, true, false, "ok", {kFlow, kSync, kFlow, kSync}, false},
      {"ordinary line: Flow only", 100, false, false, "ok", {kFlow, kFlow}, false},
      {"trace answers Terminal", 100, false, true, "Terminal", {kFlow, kTerminal}, true},
      {"trace answers something else", 100, false, true, "Terminal ", {kFlow, kFlow}, false},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<RecordingOutput>();
    auto rep = std::make_shared<FixedReporter>();
    rep->balance = c.balance;
    rep->fail_flow = c.fail_flow;
    rep->trace_answer = c.trace_answer;
    auto cfg = sample_config();
    auto ctx = std::make_shared<const AppContext>(*acl::load_acl({}, rule_folder_with_main_file(), cfg));
    auto slot = engine_runtime_slot();
    auto h = spawn_on(*slot, flow_tick_task(9, ctx, rep, out, c.share));
    ASSERT_TRUE(h);
    // The limit of four ticks is 2 s; the longest rows need two ticks, at 0 and 500 ms.
    auto kinds = wait_kinds(*out, c.first_events.size(), engine_timings().flow_tick * 4);
    // Rows that go on may have recorded more; only the expected beginning is compared.
    kinds.resize(std::min(kinds.size(), c.first_events.size()));
    EXPECT_EQ(kinds, c.first_events) << c.name;
    // Half a tick, 250 ms, gives a task that is ending time to return.
    std::this_thread::sleep_for(engine_timings().flow_tick / 2);
    EXPECT_EQ(h->is_finished(), c.ends) << c.name;
    h->abort();
    if (c.fail_flow) {
      std::lock_guard lock(rep->mu);
      ASSERT_FALSE(rep->traces.empty()) << c.name;
      // The failed report's error text is passed on unchanged, as trace type 1.
      EXPECT_EQ(rep->traces[0], (std::pair<std::int32_t, std::string>{1, "network,e:refused"})) << c.name;
    }
  }
}

TEST(EngineContext, FailedContextLeavesThePreviousOneInPlace) {
  reset_engine_state_for_test();
  ::zelmio::testing::TempDir good;
  good.write("acl/default.conf", "[Rule]\nDOMAIN,first.test,DIRECT\n");
  Config cfg;
  cfg.acl = Acl::defaults();
  ASSERT_TRUE(set_engine_context(EngineEnv{"t", good.path().string(), 0, 1}, cfg, 7));
  std::shared_ptr<const AppContext> first;
  {
    auto g = engine_runtime().read();
    first = (**g).context;
  }
  ASSERT_TRUE(first && first->acl_rules && first->bare_resolver);
  EXPECT_EQ(first->acl_rules->exact().at("first.test"), acl::Policy::Direct);

  ::zelmio::testing::TempDir empty;
  // The folder holds no main rule file, so loading fails.
  auto r = set_engine_context(EngineEnv{"t", empty.path().string(), 0, 1}, cfg, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::AclLoad);
  EXPECT_EQ(r.error().display(), "load acl rule file failed:load main rule failed!");
  auto g = engine_runtime().read();
  // Compares pointers: the slot still holds the same object, not merely an equal one.
  EXPECT_EQ((**g).context, first);
}

}  // namespace
}  // namespace zelmio::core::engine
