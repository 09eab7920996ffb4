#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/runtime.h"
#include "tests/support/block_on.h"

namespace zelmio::base {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using ::zelmio::testing::block_on;

std::unique_ptr<Runtime> make_rt() { return std::move(*Runtime::create()); }

TEST(Channel, BoundedSendWaitsAndKeepsOrder) {
  auto rt = make_rt();
  auto got = block_on(*rt, []() -> Task<std::vector<int>> {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    TrySendError why{};
    EXPECT_FALSE(tx.try_send(3, &why));
    EXPECT_EQ(why, TrySendError::Full);
    auto ex = co_await asio::this_coro::executor;
    // A sender that must wait for room; it completes once we receive.
    auto waiting = spawn(ex, [](Sender<int> s) -> Task<bool> { co_return co_await s.send(4); }(tx));
    co_await sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished());
    std::vector<int> out;
    out.push_back(*co_await rx.recv());
    auto sent = co_await waiting.join();
    EXPECT_TRUE(sent.has_value() && *sent);
    tx.reset();
    // Buffered values survive the last sender; then the channel reports closed.
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
}

TEST(Channel, ClosingReceiverReleasesWaitingSenders) {
  auto rt = make_rt();
  bool result = block_on(*rt, []() -> Task<bool> {
    auto [tx, rx] = make_channel<int>(1);
    co_await tx.send(1);
    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn(ex, [](Sender<int> s) -> Task<bool> { co_return co_await s.send(2); }(tx));
    co_await sleep_for(10ms);
    rx.close();
    auto r = co_await waiting.join();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(3));
    co_return r.has_value() && !*r;
  }());
  EXPECT_TRUE(result);
}

TEST(Task, AbortCancelsPendingWaitAndFreesOwnedState) {
  auto rt = make_rt();
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> weak = owned;
  auto err = block_on(*rt, [](std::shared_ptr<int> o) -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(1);
    auto h = spawn(ex, [](std::shared_ptr<int> keep, Receiver<int> r) -> Task<int> {
      auto v = co_await r.recv();  // waits forever: nobody sends
      co_return *keep + v.value_or(0);
    }(std::move(o), std::move(rx)));
    co_await sleep_for(10ms);
    h.abort();
    auto res = co_await h.join();
    EXPECT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is_cancelled());
    co_return res.error().display();
  }(std::move(owned)));
  EXPECT_TRUE(err.starts_with("task ")) << err;
  EXPECT_TRUE(err.ends_with(" was cancelled")) << err;
  EXPECT_TRUE(weak.expired());
}

TEST(Task, TasksSpawnedOnTheNextLoopsRunInParallel) {
  // Each task waits until the other has started: on the parent's strand, or
  // on its loop, the first would hold up the second until its wait gives up.
  auto rt = make_rt();
  enum class Where { NextLoops, Root, Own };
  auto spawn_two = [&](Where where) {
    auto parent = spawn(rt->executor(), [](Where where) -> Task<bool> {
      auto own = co_await asio::this_coro::executor;  // the parent's strand
      auto ex_a = where == Where::NextLoops ? next_loop(own) : where == Where::Root ? root_executor(own) : own;
      auto ex_b = where == Where::NextLoops ? next_loop(own) : ex_a;
      auto arrived = std::make_shared<std::atomic<int>>(0);
      auto busy_wait = [](std::shared_ptr<std::atomic<int>> n) -> Task<bool> {
        // Let the parent go on spawning first: a spawn may start its task inline.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        n->fetch_add(1);
        auto until = std::chrono::steady_clock::now() + 1s;
        while (n->load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        co_return n->load() >= 2;
      };
      auto a = spawn(ex_a, busy_wait(arrived));
      auto b = spawn(ex_b, busy_wait(arrived));
      auto ra = co_await a.join();
      auto rb = co_await b.join();
      co_return ra && *ra && rb && *rb;
    }(where));
    return block_on(*rt, [](JoinHandle<bool> h) -> Task<bool> {
      auto r = co_await h.join();
      co_return r && *r;
    }(parent));
  };
  EXPECT_TRUE(spawn_two(Where::NextLoops));
  EXPECT_FALSE(spawn_two(Where::Root)) << "one loop runs one task at a time";
  EXPECT_FALSE(spawn_two(Where::Own));
}

TEST(Task, DetachedTasksEndCleanly) {
  // Handles dropped at once: the task's state must still outlive the spawn
  // (the sanitizers report the use of freed memory otherwise).
  auto rt = make_rt();
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2000; ++i) {
    (void)spawn(rt->executor(), [](std::shared_ptr<std::atomic<int>> d) -> Task<void> {
      d->fetch_add(1);
      co_return;
    }(done));
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (done->load() < 2000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done->load(), 2000);
  std::this_thread::sleep_for(50ms);
}

TEST(Task, ThrownFailureBecomesPanicWithMessage) {
  auto rt = make_rt();
  auto text = block_on(*rt, []() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto h = spawn(ex, []() -> Task<void> {
      throw std::runtime_error("bad \"state\"");
      co_return;
    }());
    auto res = co_await h.join();
    co_return res ? res->display() : std::string("no error");
  }());
  EXPECT_NE(text.find(R"( panicked with message "bad \"state\"")"), std::string::npos) << text;
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  auto rt = make_rt();
  auto order = block_on(*rt, []() -> Task<std::vector<int>> {
    auto m = AsyncMutex::create();
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<std::vector<int>>();
    auto first = co_await m->lock();
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
      hs.push_back(spawn(ex, [](std::shared_ptr<AsyncMutex> m, int i, std::shared_ptr<std::vector<int>> out) -> Task<void> {
        auto g = co_await m->lock();
        out->push_back(i);
        co_await sleep_for(1ms);
      }(m, i, out)));
      co_await sleep_for(5ms);  // fix the arrival order
    }
    first.unlock();
    for (auto& h : hs) co_await h.join();
    co_return *out;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueue) {
  auto rt = make_rt();
  bool ok = block_on(*rt, []() -> Task<bool> {
    auto m = AsyncMutex::create();
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await m->lock();
    auto h = spawn(ex, [](std::shared_ptr<AsyncMutex> m) -> Task<void> { auto g = co_await m->lock(); }(m));
    co_await sleep_for(5ms);
    h.abort();
    co_await h.join();
    held.unlock();
    co_return static_cast<bool>(m->try_lock());
  }());
  EXPECT_TRUE(ok);
}

// Three waiters queue up and the middle one's task is aborted: the other two
// must still be served, in order. A queue that shifts its pending handlers to
// close the gap overflows the stack here (Boost 1.81's handler move recursion).
struct MiddleCancelCase {
  const char* name;
  // Sets up a queue that makes waiters wait; returns the waiter body (which
  // records its index once served) and the step that serves every waiter.
  std::function<std::pair<std::function<Task<void>(int, std::shared_ptr<std::vector<int>>)>,
                          std::function<Task<void>()>>(Executor)>
      make;
};

Task<std::vector<int>> cancel_middle_of_three(const MiddleCancelCase& c) {
  auto ex = co_await asio::this_coro::executor;
  auto [wait, serve] = c.make(ex);
  auto out = std::make_shared<std::vector<int>>();
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(spawn(ex, wait(i, out)));
    co_await sleep_for(5ms);  // fix the arrival order
  }
  hs[1].abort();
  auto middle = co_await hs[1].join();
  EXPECT_TRUE(middle && middle->is_cancelled()) << c.name;
  co_await serve();
  for (int i : {0, 2}) {
    auto r = co_await hs[static_cast<std::size_t>(i)].join();
    EXPECT_FALSE(r) << c.name << ": waiter " << i << " failed: " << (r ? r->display() : "");
  }
  co_return *out;
}

TEST(WaiterQueues, CancellingTheMiddleOfThreeWaitersKeepsTheOthers) {
  using Out = std::shared_ptr<std::vector<int>>;
  const MiddleCancelCase cases[] = {
      {"mutex",
       [](Executor) {
         auto m = AsyncMutex::create();
         auto held = std::make_shared<AsyncLockGuard>(m->try_lock());
         return std::pair{std::function([m](int i, Out out) -> Task<void> {
                            auto g = co_await m->lock();
                            out->push_back(i);
                          }),
                          std::function([held]() -> Task<void> {
                            held->unlock();
                            co_return;
                          })};
       }},
      {"channel receive",
       [](Executor) {
         auto [tx, rx] = make_channel<int>(4);
         auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
         auto shared_tx = std::make_shared<Sender<int>>(std::move(tx));
         return std::pair{std::function([shared_rx](int i, Out out) -> Task<void> {
                            if (co_await shared_rx->recv()) out->push_back(i);
                          }),
                          std::function([shared_tx]() -> Task<void> {
                            co_await shared_tx->send(10);
                            co_await shared_tx->send(11);
                          })};
       }},
      {"channel send",
       [](Executor) {
         auto [tx, rx] = make_channel<int>(1);
         EXPECT_TRUE(tx.try_send(-1));  // full: every send below waits
         auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
         auto shared_tx = std::make_shared<Sender<int>>(std::move(tx));
         return std::pair{std::function([shared_tx](int i, Out out) -> Task<void> {
                            if (co_await shared_tx->send(i)) out->push_back(i);
                          }),
                          std::function([shared_rx]() -> Task<void> {
                            std::vector<int> got;
                            for (int k = 0; k < 3; ++k) got.push_back(*co_await shared_rx->recv());
                            EXPECT_EQ(got, (std::vector<int>{-1, 0, 2}));
                          })};
       }},
      {"task join",
       [](Executor ex) {
         auto [tx, rx] = make_channel<int>(1);
         auto shared_tx = std::make_shared<Sender<int>>(std::move(tx));
         auto awaited = spawn(ex, [](Receiver<int> r) -> Task<void> {
           co_await r.recv();
         }(std::move(rx)));
         return std::pair{std::function([awaited](int i, Out out) -> Task<void> {
                            if (!co_await awaited.join()) out->push_back(i);
                          }),
                          std::function([shared_tx]() -> Task<void> {
                            co_await shared_tx->send(1);
                          })};
       }},
  };
  auto rt = make_rt();
  for (const auto& c : cases) {
    auto served = block_on(*rt, cancel_middle_of_three(c));
    EXPECT_EQ(served, (std::vector<int>{0, 2})) << c.name;
  }
}

TEST(Interval, KeepsItsScheduleAcrossABusySpell) {
  auto rt = make_rt();
  auto ok = block_on(*rt, []() -> Task<bool> {
    constexpr auto period = 20ms;
    Interval iv(co_await asio::this_coro::executor, period);
    auto first_due = iv.next_due();
    bool schedule_kept = true;
    for (int i = 0; i < 4; ++i) {
      co_await iv.tick();
      // Each tick is due one period after the previous one was due, however
      // late it was taken, so missed ticks come back to back.
      schedule_kept = schedule_kept && iv.next_due() == first_due + (i + 1) * period;
      if (i == 0) co_await sleep_for(3 * period);
    }
    co_return schedule_kept;
  }());
  EXPECT_TRUE(ok);
}

TEST(Runtime, BlockingWorkResumesOnCaller) {
  auto rt = make_rt();
  auto r = block_on(*rt, [](Runtime* rt) -> Task<Result<int>> {
    co_return co_await run_blocking(rt->blocking_pool(), []() -> Result<int> {
      std::this_thread::sleep_for(5ms);
      return 42;
    });
  }(rt.get()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  rt->blocking_pool().shutdown();
  auto refused = block_on(*rt, [](Runtime* rt) -> Task<Result<int>> {
    co_return co_await run_blocking(rt->blocking_pool(), []() -> Result<int> { return 1; });
  }(rt.get()));
  EXPECT_FALSE(refused);
}

TEST(Runtime, NextLoopVisitsEveryLoopInTurnEachOnOneThread) {
  auto rt = std::move(*Runtime::create(RuntimeOptions{3, 4, 1000ms}));
  ASSERT_EQ(rt->loop_count(), 3u);
  // From a task's strand as from the runtime itself: three loops, then the first again.
  std::vector<Executor> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(next_loop(asio::make_strand(rt->executor())));
  auto context_of = [](const Executor& ex) { return &asio::query(ex, asio::execution::context); };
  EXPECT_NE(context_of(loops[0]), context_of(loops[1]));
  EXPECT_NE(context_of(loops[1]), context_of(loops[2]));
  EXPECT_NE(context_of(loops[0]), context_of(loops[2]));
  EXPECT_EQ(context_of(loops[0]), context_of(loops[3]));
  // Every task on one loop runs on that loop's one thread.
  for (const auto& loop : loops) {
    auto ids = block_on(loop, []() -> Task<std::pair<std::thread::id, std::thread::id>> {
      auto first = std::this_thread::get_id();
      co_await sleep_for(1ms);
      co_return std::pair{first, std::this_thread::get_id()};
    }());
    EXPECT_EQ(ids.first, ids.second);
  }
  // An executor of no runtime has no other loops.
  asio::io_context plain;
  EXPECT_EQ(context_of(next_loop(plain.get_executor())), static_cast<asio::execution_context*>(&plain));
}

TEST(Runtime, ConnectionsGoToTheLeastBusyLoopTheAcceptingOneOnATieClosingOnesNotCounted) {
  auto rt = std::move(*Runtime::create(RuntimeOptions{3, 4, 1000ms}));
  auto context_of = [](const Executor& ex) { return &asio::query(ex, asio::execution::context); };
  const auto accepting = rt->executor();
  // A quiet engine keeps a connection where it was accepted.
  auto a = place_connection(accepting);
  EXPECT_EQ(context_of(a.loop), context_of(accepting));
  // Long-lived connections opened together spread one per loop...
  auto b = place_connection(accepting);
  auto c = place_connection(accepting);
  EXPECT_NE(context_of(b.loop), context_of(accepting));
  EXPECT_NE(context_of(c.loop), context_of(accepting));
  EXPECT_NE(context_of(b.loop), context_of(c.loop));
  // ...and when every loop serves as many, the accepting one takes the next.
  auto d = place_connection(accepting);
  EXPECT_EQ(context_of(d.loop), context_of(accepting));
  d = Placement{};
  // A connection that is closing on its loop (marked there by its relay)
  // does not count: the client's next connection stays on that loop.
  auto mark = block_on(accepting, []() -> Task<std::shared_ptr<ClosingMark>> {
    co_return std::make_shared<ClosingMark>();
  }());
  auto e = place_connection(accepting);
  EXPECT_EQ(context_of(e.loop), context_of(accepting));
  // Once the mark goes, the closing connection counts again until its
  // lease goes too.
  e = Placement{};
  mark.reset();
  auto f = place_connection(accepting);
  EXPECT_EQ(context_of(f.loop), context_of(accepting)) << "every loop serves one: a tie";
  f = Placement{};
  a = Placement{};
  b = Placement{};
  auto g = place_connection(accepting);
  EXPECT_EQ(context_of(g.loop), context_of(accepting));
  // A mark off the runtime's loops counts nowhere.
  ClosingMark elsewhere;
  auto h = place_connection(accepting);
  EXPECT_NE(context_of(h.loop), context_of(accepting));
  // An executor of no runtime keeps its connections, with no lease to count.
  asio::io_context plain;
  EXPECT_EQ(context_of(place_connection(plain.get_executor()).loop), static_cast<asio::execution_context*>(&plain));
}

TEST(Task, TasksOnOneLoopRunOnItsThreadOneStepAtATime) {
  // A loop of the runtime has one thread, so its tasks need no strand: a
  // task and the tasks it spawns there never run at the same time, however
  // many there are.
  auto rt = std::move(*Runtime::create(RuntimeOptions{2, 4, 1000ms}));
  auto loop = rt->executor();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(loop, [](std::atomic<int>& inside, std::atomic<int>& overlaps) -> Task<void> {
      for (int step = 0; step < 20; ++step) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside.fetch_sub(1);
        co_await sleep_for(std::chrono::microseconds(100));
      }
    }(inside, overlaps)));
  }
  for (auto& t : tasks) {
    auto outcome = block_on(loop, t.join());
    EXPECT_FALSE(outcome.has_value()) << outcome->display();
  }
  EXPECT_EQ(overlaps.load(), 0);
}

// A task handed to another loop starts there when that loop gets to it; an
// abort given on that loop before then (a pool that takes back a connection
// whose watch was just handed over) ends the task as cancelled once it has
// started, instead of cancelling Asio's own first step, which nothing
// catches.
TEST(Task, AbortBeforeTheTaskStartedOnItsLoopCancelsIt) {
  auto rt = std::move(*Runtime::create(RuntimeOptions{2, 4, 1000ms}));
  auto loop = rt->executor();
  std::promise<JoinHandle<void>> handed;
  auto handle_future = handed.get_future();
  std::promise<void> aborted;
  // The loop is busy in this handler while the task is spawned onto it, so
  // the task's start waits in the loop's queue when the abort comes.
  asio::post(loop, [&] {
    auto h = handle_future.get();
    h.abort();
    aborted.set_value();
  });
  auto h = spawn(loop, []() -> Task<void> { co_await sleep_for(10s); }());
  handed.set_value(h);
  aborted.get_future().wait();
  auto outcome = block_on(loop, h.join());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_cancelled()) << outcome->display();
}

}  // namespace
}  // namespace zelmio::base
