/*
 * Exercises Deadline against the real clock, on a runtime's loop and on a bare io_context. Most
 * set and clear calls go through on_loop, because a Deadline belongs to its loop's thread while
 * the test body runs on another. Lower time bounds are exact, since a limit must not strike early;
 * upper bounds are wide, so that a busy machine does not fail them.
 */
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/runtime.h"

namespace zelmio::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs fn on the loop of ex and waits for it.
template <class F>
void on_loop(const Executor& ex, F fn) {
  std::promise<void> done;
  // The posted lambda refers to locals of this frame, which is sound only because the wait below
  // outlasts it. Called from the loop's own thread, it would block the thread that has to run fn.
  boost::asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(Deadline, StrikesOnceInTheOrderOfTheirLimitsAndNeverAfterClear) {
  auto rt = std::move(*Runtime::create(RuntimeOptions{1, 2, 1000ms}));
  auto ex = rt->executor();
  // Limits of three lengths, set out of order, one of them cleared at once:
  // the rest strike once each, the shortest first, none before its time.
  struct Fired {
    int id;
    Clock::duration after;
  };
  // Guards fired, which the actions write on the loop's thread and the test reads on its own.
  std::mutex mu;
  std::vector<Fired> fired;
  std::vector<std::unique_ptr<Deadline>> limits;
  // Taken before any limit is set, so each measured time is at least that limit's length.
  const Clock::time_point start = Clock::now();
  // The first limit arms the wake at 300 ms, and the second pulls it forward to 60 ms. Limits 1
  // and 3 share one list, which keeps them in the order they were set.
  const std::pair<int, Clock::duration> lengths[] = {{1, 300ms}, {2, 60ms}, {3, 300ms}, {4, 150ms}, {5, 60ms}};
  on_loop(ex, [&] {
    for (const auto& [id, length] : lengths) {
      limits.push_back(std::make_unique<Deadline>());
      limits.back()->set(ex, length, [&, id = id] {
        std::lock_guard lock(mu);
        fired.push_back({id, Clock::now() - start});
      });
    }
    // Index 4 is id 5, the second 60 ms limit; removing it leaves ids 2, 4, 1, 3 to strike.
    limits[4]->clear();
    EXPECT_EQ(armed_deadlines(ex), 4u);
  });
  std::this_thread::sleep_for(600ms);
  on_loop(ex, [&] { EXPECT_EQ(armed_deadlines(ex), 0u); });
  std::lock_guard lock(mu);
  ASSERT_EQ(fired.size(), 4u);
  std::vector<int> order;
  for (const auto& f : fired) order.push_back(f.id);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
  const Clock::duration due[] = {60ms, 150ms, 300ms, 300ms};
  for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_GE(fired[i].after, due[i]) << "limit " << order[i];
}

TEST(Deadline, ALimitSetEarlierThanTheArmedWakeStrikesInTime) {
  auto rt = std::move(*Runtime::create(RuntimeOptions{1, 2, 1000ms}));
  auto ex = rt->executor();
  Deadline long_one, short_one;
  std::promise<Clock::time_point> struck;
  const Clock::time_point start = Clock::now();
  on_loop(ex, [&] {
    long_one.set(ex, 10s, [] {});
    // The wake stands at 10 s by now; 50 ms is earlier, so this set has to re-arm the timer.
    short_one.set(ex, 50ms, [&] { struck.set_value(Clock::now()); });
  });
  auto f = struck.get_future();
  // Five seconds lies between the two limits, so the future is ready in time only if the wake
  // moved forward.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the short limit waited for the long one";
  EXPECT_GE(f.get() - start, 50ms);
  // Disarmed on the loop's thread; otherwise the destructor would unlink it from the test's
  // thread.
  on_loop(ex, [&] { long_one.clear(); });
}

TEST(Deadline, ResettingReplacesTheLimitAndTheAction) {
  auto rt = std::move(*Runtime::create(RuntimeOptions{1, 2, 1000ms}));
  auto ex = rt->executor();
  std::atomic<int> first{0}, second{0};
  Deadline d;
  on_loop(ex, [&] {
    d.set(ex, 40ms, [&] { ++first; });
    // This set clears the first limit but leaves its 40 ms wake pending. That wake finds nothing
    // due and arms the timer again for 80 ms.
    d.set(ex, 80ms, [&] { ++second; });
    EXPECT_EQ(armed_deadlines(ex), 1u);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
  on_loop(ex, [&] { EXPECT_FALSE(d.armed()); });
}

TEST(Deadline, APendingLimitDoesNotKeepALoopRunning) {
  // A loop run until its work is done returns although a limit is still
  // set: nothing waits on the limit but its own action.
  boost::asio::io_context io;
  Deadline d;
  bool ran = false;
  boost::asio::post(io, [&] { d.set(io.get_executor(), 10s, [] {}); });
  boost::asio::post(io, [&] { ran = true; });
  auto t0 = Clock::now();
  // Arming takes the pending wait off the loop's work count, so run() returns once both posted
  // handlers are done.
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(d.armed());
  // Clearing needs no running loop: it unlinks the entry and lowers the count directly.
  d.clear();
  EXPECT_EQ(armed_deadlines(io.get_executor()), 0u);
}

}  // namespace
}  // namespace zelmio::base
