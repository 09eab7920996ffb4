/*
 * Drives the reporter against an exchange with prepared answers and a clock that tests set by
 * hand, so the limits of 512000 bytes and 200 seconds are met exactly without waiting or a
 * network. The fixture ties these to a runtime and turns each flow report into one short string. A
 * test queues the reply, runs the report to its end, then looks at the recorded calls and the
 * reporter's stored state. Each test builds its own fixture, so nothing carries over.
 */
#include <gtest/gtest.h>

#include <deque>

#include "backend_link/reporter.h"
#include "base/runtime.h"
#include "tests/support/block_on.h"

namespace zelmio::backend_link {
namespace {

// Records what the reporter sends and answers from a script.
class ScriptedExchange final : public ReportExchange {
 public:
  struct FlowCall {
    std::int64_t kib, line;
  };
  std::vector<FlowCall> flows;
  std::vector<std::pair<std::int32_t, std::string>> traces;
  std::deque<std::expected<ReportFlowResponse, std::string>> flow_replies;
  // Returned for every trace until a test replaces it, unlike the flow replies, which are used up
  // one by one.
  std::expected<std::string, std::string> trace_reply = std::string("ok");

  base::Task<std::expected<ReportFlowResponse, std::string>> send_flow(const FlowHandler&, std::int64_t kib,
                                                                       std::int64_t line) override {
    flows.push_back({kib, line});
    // front() needs a queued reply, so a test must push one before each report it expects to be
    // sent.
    auto r = flow_replies.front();
    flow_replies.pop_front();
    co_return r;
  }
  base::Task<std::expected<std::string, std::string>> send_trace(const TraceHandler&, std::int32_t type,
                                                                 std::string data) override {
    traces.emplace_back(type, std::move(data));
    co_return trace_reply;
  }
};

// Must stay where it was built, because the reporter's clock captures this and reads now at each
// call. The exchange is declared before the reporter, since members are built in that order and
// the reporter's initialiser uses it.
struct Fixture {
  std::shared_ptr<ScriptedExchange> exchange = std::make_shared<ScriptedExchange>();
  std::optional<std::uint64_t> now = 1000;
  BackendReporter reporter;
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create());

  // The default user has uid 7, 100 KiB of flow and 50 KiB of pflow; the expected numbers below
  // start from these.
  explicit Fixture(UserInfo user = {7, 100, 50})
      : reporter("https://api.test/", Device{}, user, exchange, [this] { return now; }) {}

  // "ok:TEXT" or "err:TEXT".
  std::string flow(std::int64_t counter, std::int64_t line = 3) {
    // The reporter takes the line first and this helper the counter first. Both are 64-bit
    // integers, so a mix-up would still compile.
    auto r = testing::block_on(*rt, reporter.reporter_report_flow(line, counter));
    return r ? "ok:" + *r : "err:" + r.error().display();
  }
};

TEST(BackendReporter, LocalSyncDeductsWholeKibFromFlowThenPflow) {
  Fixture f;
  struct Case {
    std::int64_t counter, flow, pflow;
  } cases[] = {
      {0, 100, 50},            // nothing new
      {-5, 100, 50},           // below the last applied counter
      {1023, 100, 50},         // under one KiB
      {80 * 1024, 20, 50},
      {120 * 1024, 0, 30},
      {200 * 1024, 0, 0},      // never below zero
  };
  // 80 KiB leave 100 - 80 = 20 of flow. 120 KiB use up flow, and the other 20 come out of pflow,
  // 50 - 20 = 30.
  for (const auto& c : cases) {
    auto s = f.reporter.reporter_local_sync(c.counter);
    EXPECT_EQ(s.id, 7);
    EXPECT_EQ(s.flow, c.flow) << c.counter;
    EXPECT_EQ(s.pflow, c.pflow) << c.counter;
  }
  // The estimates were not written back, so the cases do not build on each other.
  EXPECT_EQ(f.reporter.reporter_balance(), (std::pair<std::int64_t, std::int64_t>{150, 100}));
}

TEST(BackendReporter, DueTestNeedsBytesThenTimeAndAppliesTheReplyOfTheSameUser) {
  Fixture f;
  EXPECT_EQ(f.flow(511999), "ok:not need");
  EXPECT_TRUE(f.exchange->flows.empty());
  // The first due report goes out at once: the last report time starts at 0.
  f.exchange->flow_replies.push_back(ReportFlowResponse{7, 40, 30});
  EXPECT_EQ(f.flow(512000, 9), "ok:ok");
  ASSERT_EQ(f.exchange->flows.size(), 1u);
  // 512000 / 1024 = 500, the smallest amount a due report can carry.
  EXPECT_EQ(f.exchange->flows[0].kib, 500);
  EXPECT_EQ(f.exchange->flows[0].line, 9);
  EXPECT_EQ(f.reporter.reporter_balance(), (std::pair<std::int64_t, std::int64_t>{70, 40}));
  EXPECT_EQ(f.reporter.flow_handler().last_counter, 512000);
  EXPECT_EQ(f.reporter.flow_handler().last_report_secs, 1000u);
  // Enough bytes, too early: 199 s later, then 200 s.
  f.now = 1199;
  EXPECT_EQ(f.flow(2 * 512000), "ok:not need");
  // 1200 is not below 1000 + 200, so the report is due exactly at the limit.
  f.now = 1200;
  f.exchange->flow_replies.push_back(ReportFlowResponse{8, 0, 0});  // another user's balance
  EXPECT_EQ(f.flow(2 * 512000), "ok:ok");
  // The caller still gets ok although the reply was ignored, so only the stored state shows the
  // difference.
  EXPECT_EQ(f.reporter.reporter_balance(), (std::pair<std::int64_t, std::int64_t>{70, 40}));
  EXPECT_EQ(f.reporter.flow_handler().last_counter, 512000);  // the same bytes go again
  // A counter that started again from 0 is behind.
  EXPECT_EQ(f.flow(10), "err:some thing wrong");
}

TEST(BackendReporter, AFailedReportKeepsTheBalanceAndStillWaitsItsInterval) {
  Fixture f;
  f.exchange->flow_replies.push_back(std::unexpected(std::string("network,e:operation timed out")));
  EXPECT_EQ(f.flow(600000), "err:network,e:operation timed out");
  // The 600000 bytes stay unreported and count again towards the next report.
  EXPECT_EQ(f.reporter.flow_handler().last_counter, 0);
  EXPECT_EQ(f.reporter.flow_handler().last_report_secs, 1000u);
  f.now = 1010;
  // 900000 new bytes are enough, so only the time holds this one back: 1010 is below 1200.
  EXPECT_EQ(f.flow(900000), "ok:not need");
  EXPECT_EQ(f.exchange->flows.size(), 1u);
}

TEST(BackendReporter, NothingToReportWithoutBalanceAndAClockBefore1970IsAnError) {
  Fixture empty(UserInfo{7, 0, 0});
  // Bytes and time would both suffice here, so the zero balance alone stops the report.
  EXPECT_EQ(empty.flow(10'000'000), "ok:not need");
  EXPECT_EQ(empty.flow(-1), "err:some thing wrong");
  Fixture early;
  early.now = std::nullopt;
  EXPECT_EQ(early.flow(600000), "err:err timer");
  // The clock is read before the time is stored, so a failed reading does not start a new 200 s
  // wait.
  EXPECT_EQ(early.reporter.flow_handler().last_report_secs, 0u);
}

TEST(BackendReporter, TraceReportPassesTheReplyTextOrTheFailure) {
  Fixture f;
  f.exchange->trace_reply = std::string("Terminal");
  auto r = testing::block_on(*f.rt, f.reporter.reporter_report_trace(1, "decode"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Terminal");
  f.exchange->trace_reply = std::unexpected(std::string("response status:1001"));
  // Follows the first trace with the clock unchanged and is still sent, since traces have no due
  // test.
  r = testing::block_on(*f.rt, f.reporter.reporter_report_trace(-2, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "response status:1001");
  ASSERT_EQ(f.exchange->traces.size(), 2u);
  EXPECT_EQ(f.exchange->traces[0], (std::pair<std::int32_t, std::string>{1, "decode"}));
  EXPECT_EQ(f.exchange->traces[1].first, -2);
}

}  // namespace
}  // namespace zelmio::backend_link
