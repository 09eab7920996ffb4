#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/channel.h"
#include "base/runtime.h"
#include "tests/support/block_on.h"

namespace zelmio::base {
namespace {

using namespace std::chrono_literals;
using ::zelmio::testing::block_on;

std::unique_ptr<Runtime> make_rt() { return std::move(*Runtime::create()); }

// A member that waits forever on a channel nobody sends on, keeping `keep`.
Task<int> wait_forever(std::shared_ptr<int> keep, Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return *keep + v.value_or(0);
}

TEST(TaskGroup, DroppingTheGroupAbortsItsRunningMembers) {
  auto rt = make_rt();
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owned;
  auto joined = block_on(*rt, [](std::shared_ptr<int> o) -> Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(1);
    JoinHandle<int> member;
    {
      TaskGroup group;
      member = group.spawn(ex, wait_forever(std::move(o), std::move(rx)));
      co_await sleep_for(10ms);
      EXPECT_EQ(group.size(), 1u);
    }
    auto r = co_await member.join();
    co_return !r.has_value() && r.error().is_cancelled();
  }(std::move(owned)));
  EXPECT_TRUE(joined);
  EXPECT_TRUE(weak.expired()) << "an aborted member frees what it owns";
}

TEST(TaskGroup, EndedMembersLeaveAndLateSpawnsIntoAnAbortedGroupAreAborted) {
  auto rt = make_rt();
  auto ok = block_on(*rt, []() -> Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    TaskGroup group;
    auto quick = group.spawn(ex, []() -> Task<int> { co_return 5; }());
    auto value = co_await quick.join();
    EXPECT_TRUE(value.has_value() && *value == 5);
    for (int i = 0; i < 100 && group.size() != 0; ++i) co_await sleep_for(1ms);
    EXPECT_EQ(group.size(), 0u) << "an ended member leaves the group";

    group.abort_all();
    auto [tx, rx] = make_channel<int>(1);
    auto late = group.spawn(ex, wait_forever(std::make_shared<int>(0), std::move(rx)));
    auto r = co_await late.join();
    co_return !r.has_value() && r.error().is_cancelled();
  }());
  EXPECT_TRUE(ok);
}

// Threads of this process, from the kernel's list of them.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

TEST(BlockingPool, AJobThatOutlastsThePoolEndsWithoutTouchingIt) {
  const std::size_t before = thread_count();
  std::latch started(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    BlockingPool pool(4, 10s, 20ms);
    ASSERT_TRUE(pool.submit([&] {
      started.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
      finished.store(true);
    }));
    started.wait();
    // The pool's shutdown gives up after 20 ms and the pool is destroyed
    // while its job still runs.
  }
  EXPECT_FALSE(finished.load());
  release.store(true);
  // The worker ends on the state it shares; under the address sanitizer a
  // touch of the destroyed pool would end the test here.
  for (int i = 0; i < 5000 && thread_count() > before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished.load());
  EXPECT_LE(thread_count(), before) << "the worker thread ended";
}

// A blocking job keeps its caller's strand and posts its result there; if the
// runtime let its context go first, the job's end would touch freed memory,
// which the address sanitizer turns into a failure here.
TEST(Runtime, OutlivesTheBlockingJobsOfItsTasks) {
  std::latch started(1);
  std::atomic<bool> finished{false};
  {
    auto rt = make_rt();
    auto handle = rt->spawn([](BlockingPool* pool, std::latch* started, std::atomic<bool>* finished) -> Task<int> {
      auto job = [started, finished]() -> Result<int> {
        started->count_down();
        std::this_thread::sleep_for(300ms);
        finished->store(true);
        return 1;
      };
      auto r = co_await run_blocking(*pool, std::move(job));
      co_return r.value_or(0);
    }(&rt->blocking_pool(), &started, &finished));
    started.wait();
    // The runtime goes while the job still runs.
  }
  EXPECT_TRUE(finished.load()) << "the runtime waited for the job";
}

TEST(BlockingPool, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
  std::atomic<int> ran{0};
  BlockingPool pool(1, 10s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
  pool.shutdown();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace
}  // namespace zelmio::base
