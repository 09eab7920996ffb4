#include "core/common/time_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/runtime.h"
#include "tests/support/block_on.h"

namespace zelmio::core::common {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::block_on;

// A step that waits `wait` on a timer and tells how its wait ended.
struct Step {
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);  // 1 finished, 2 cancelled

  base::Task<int> run(std::chrono::milliseconds wait, int value) const {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    ended->store(ec ? 2 : 1);
    co_return ec ? -1 : value;
  }
};

TEST(Within, ValueInTimeNothingWhenTheLimitStrikes) {
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  struct Case {
    std::chrono::milliseconds wait, limit;
    std::optional<int> want;
    int ended;
  };
  const Case cases[] = {
      {0ms, 5s, 7, 1},     // done at once
      {20ms, 5s, 7, 1},    // done after a wait
      {10s, 30ms, {}, 2},  // the limit strikes: the step's wait is cancelled
  };
  for (const auto& c : cases) {
    Step step;
    auto start = std::chrono::steady_clock::now();
    auto got = block_on(*rt, within(c.limit, step.run(c.wait, 7)));
    EXPECT_EQ(got, c.want) << c.wait.count() << " ms in " << c.limit.count() << " ms";
    EXPECT_EQ(step.ended->load(), c.ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(Within, FailureOfTheStepIsThrownOn) {
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  auto what = block_on(*rt, []() -> base::Task<std::string> {
    try {
      (void)co_await within(5s, []() -> base::Task<int> {
        throw std::runtime_error("step broke");
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(what, "step broke");
}

// A wait that throws when cancelled (as a plain sleep does) is the limit's
// doing: the caller sees the limit, not an exception.
TEST(Within, AStepWhoseCancelledWaitThrowsEndsAtTheLimit) {
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  auto start = std::chrono::steady_clock::now();
  auto got = block_on(*rt, within(30ms, []() -> base::Task<int> {
    co_await base::sleep_for(10s);
    co_return 7;
  }()));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Within, AbortOfTheCallerCancelsTheStep) {
  auto rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  Step step;
  auto task = base::spawn(rt->executor(), [](Step step) -> base::Task<int> {
    auto got = co_await within(10s, step.run(10s, 7));
    // Every later wait of an aborted task throws.
    co_await base::sleep_for(10s);
    co_return got.value_or(0);
  }(step));
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  task.abort();
  auto joined = block_on(*rt, task.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().display();
  EXPECT_EQ(step.ended->load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zelmio::core::common
