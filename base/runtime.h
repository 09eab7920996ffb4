#pragma once
// The process's asynchronous runtime: a fixed number of event loops, each an
// io_context run by exactly one worker thread, plus a pool of threads for
// blocking work (name look-ups, file reads) that grows on demand and lets
// idle threads go.
//
// A task and everything it spawns on its own executor stay on one loop, so
// a connection's steps never hand off between threads. Work is spread over
// the loops where it enters: an accept loop places each new connection on
// the next loop in turn (next_loop).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/task.h"
#include "base/waiters.h"

namespace zelmio::base {

// The threads of blocking work. Each worker holds a share of the pool's
// state, so a job that outlasts the pool (shutdown waits only so long) ends
// on state that is still there, never on a destroyed pool.
class BlockingPool {
 public:
  // A shutdown wait that ends only when every queued and running job has.
  static constexpr std::chrono::milliseconds kUntilDone = std::chrono::milliseconds::max();

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle,
               std::chrono::milliseconds shutdown_wait = std::chrono::seconds(5));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false once the pool is shutting down.
  [[nodiscard]] bool submit(std::function<void()> job);
  // Refuses new jobs and waits up to the shutdown wait (or, with
  // kUntilDone, as long as it takes) for the queued and running ones to end.
  void shutdown();
  std::size_t thread_count() const;

 private:
  struct State {
    State(std::size_t max, std::chrono::milliseconds idle) : max_threads(max), idle(idle) {}
    const std::size_t max_threads;
    const std::chrono::milliseconds idle;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done_cv;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle_threads = 0;
    bool stopping = false;
  };
  static void worker(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  const std::chrono::milliseconds shutdown_wait_;
};

struct RuntimeOptions {
  int worker_threads = 4;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_idle{10'000};
};

// How many connections each loop of a runtime serves now, and how many of
// them are closing (one direction has ended: the rest is the other one's
// last bytes and the close).
struct LoopLoads {
  explicit LoopLoads(std::size_t n) : counts(new std::atomic<int>[n]), closing(new std::atomic<int>[n]) {
    for (std::size_t i = 0; i < n; ++i) {
      counts[i].store(0, std::memory_order_relaxed);
      closing[i].store(0, std::memory_order_relaxed);
    }
  }
  // What a loop has to do: its connections that are not closing.
  int busy(std::size_t i) const {
    // A relay that runs on a loop without a lease (one the engine did not
    // place) may be closing there too.
    int n = counts[i].load(std::memory_order_relaxed) - closing[i].load(std::memory_order_relaxed);
    return n > 0 ? n : 0;
  }
  std::unique_ptr<std::atomic<int>[]> counts;
  std::unique_ptr<std::atomic<int>[]> closing;
};

// Counts the connection that the calling loop thread serves as closing while
// held, so that the next connection a client opens as soon as its last one
// has ended stays on this loop rather than going to another thread. Nothing
// outside a runtime's loops.
class ClosingMark {
 public:
  ClosingMark();
  ~ClosingMark();
  ClosingMark(const ClosingMark&) = delete;
  ClosingMark& operator=(const ClosingMark&) = delete;

 private:
  LoopLoads* loads_ = nullptr;
  std::size_t index_ = 0;
};

// Counts one connection on its loop while held.
class LoopLease {
 public:
  LoopLease() = default;
  LoopLease(std::shared_ptr<LoopLoads> loads, std::size_t index) : loads_(std::move(loads)), index_(index) {
    loads_->counts[index_].fetch_add(1, std::memory_order_relaxed);
  }
  LoopLease(LoopLease&& o) noexcept : loads_(std::move(o.loads_)), index_(o.index_) {}
  LoopLease& operator=(LoopLease&& o) noexcept {
    if (this != &o) {
      release();
      loads_ = std::move(o.loads_);
      index_ = o.index_;
    }
    return *this;
  }
  LoopLease(const LoopLease&) = delete;
  LoopLease& operator=(const LoopLease&) = delete;
  ~LoopLease() { release(); }

 private:
  void release() {
    if (loads_) loads_->counts[index_].fetch_sub(1, std::memory_order_relaxed);
    loads_.reset();
  }
  std::shared_ptr<LoopLoads> loads_;
  std::size_t index_ = 0;
};

struct Placement {
  Executor loop;
  LoopLease lease;
};

class Runtime {
 public:
  // Starts the worker threads. Fails when the system refuses threads.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;

  // The first loop: where the runtime's own long-lived tasks go.
  Executor executor() { return loops_.front()->get_executor(); }
  boost::asio::io_context& context() { return *loops_.front(); }
  // Each call the next loop in turn.
  Executor next_loop();
  // The loop for a connection that the loop `accepting` (an index) has just
  // taken in: the one serving the fewest connections, the accepting loop
  // itself when none serves fewer.
  Placement place_connection(std::size_t accepting);
  std::size_t loop_count() const { return loops_.size(); }
  BlockingPool& blocking_pool() { return pool_; }

  template <class T>
  JoinHandle<T> spawn(Task<T> body) {
    return base::spawn(executor(), std::move(body));
  }

  // Stops the workers and joins them; pending tasks are dropped.
  void shutdown();

 private:
  explicit Runtime(const RuntimeOptions& options);

  // An io_context whose services can be shut down ahead of its destruction.
  struct Loop : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
  std::shared_ptr<LoopLoads> loads_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// The next event loop, in turn, of the runtime whose loop runs ex; for an
// executor outside any runtime, ex without its strands. Spawning a task
// there runs it in parallel with the caller.
Executor next_loop(const Executor& ex);

// Where a connection accepted on `accepting`'s loop should live: the loop of
// the runtime that serves the fewest connections now (closing ones not
// counted, see ClosingMark), and the accepting loop itself when no other
// serves fewer, so that a lightly loaded engine
// hands nothing to another thread (a wake-up of that thread, and a start
// there with cold caches, for each connection). The lease counts the
// connection on its loop until the connection lets go of it. For an
// executor outside any runtime: its own loop, and an empty lease.
Placement place_connection(const Executor& accepting);

// Runs fn (which returns a Result) on the blocking pool and resumes the caller
// with its result on the caller's own executor. A pool that is shutting down
// answers with an error instead of running fn.
template <class F>
auto run_blocking(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto token = boost::asio::use_awaitable;
  co_return co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code, R)>(
      [&pool](auto handler, F f) {
        using H = decltype(handler);
        auto hex = detail::executor_of(handler);
        auto shared = std::make_shared<std::optional<H>>(std::move(handler));
        auto job = [shared, hex, f = std::move(f)]() mutable {
          R r = f();
          detail::complete_later(hex, std::move(**shared), boost::system::error_code{}, std::move(r));
        };
        if (!pool.submit(std::move(job))) {
          detail::complete_later(hex, std::move(**shared), boost::system::error_code{},
                                 R(std::unexpected(IoError::other("blocking pool shut down"))));
        }
      },
      token, std::move(fn));
}

// Sleeps on the current executor's timer; throws when the task is aborted.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A periodic timer that keeps its schedule: the first tick is due at once,
// each later one one period after the previous one was due. Ticks that fell
// due while the owner was busy are delivered back to back, none dropped.
class Interval {
 public:
  Interval(const Executor& ex, std::chrono::steady_clock::duration period);
  Task<void> tick();
  // When the next tick is due; each tick moves it on by exactly one period.
  std::chrono::steady_clock::time_point next_due() const { return next_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace zelmio::base
