#include "base/runtime.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelmio::base {

namespace {

// Names the calling thread, so that the runtime's threads can be told apart
// in top, perf and the benchmarks' CPU accounting.
void name_thread([[maybe_unused]] const char* name) {
#if defined(__linux__)
  (void)::pthread_setname_np(::pthread_self(), name);
#endif
}

// Marks each loop of a runtime, so that an executor leads back to the
// runtime and its other loops.
class LoopRing : public boost::asio::execution_context::service {
 public:
  using key_type = LoopRing;
  static inline boost::asio::execution_context::id id;
  LoopRing(boost::asio::execution_context& ctx, Runtime* rt, std::size_t i) : service(ctx), runtime(rt), index(i) {}
  // Only for the service registry's sake; the runtime always adds its own.
  explicit LoopRing(boost::asio::execution_context& ctx) : LoopRing(ctx, nullptr, 0) {}
  void shutdown() override {}
  Runtime* const runtime;
  const std::size_t index;
};

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle,
                           std::chrono::milliseconds shutdown_wait)
    : state_(std::make_shared<State>(max_threads == 0 ? 1 : max_threads, idle)), shutdown_wait_(shutdown_wait) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  s.jobs.push_back(std::move(job));
  if (s.idle_threads == 0 && s.threads < s.max_threads) {
    ++s.threads;
    try {
      std::thread([state = state_] { worker(state); }).detach();
    } catch (const std::system_error&) {
      --s.threads;
      // No new thread: an existing one will take the job when it is free.
      if (s.threads == 0) {
        s.jobs.pop_back();
        return false;
      }
    }
  } else {
    s.cv.notify_one();
  }
  return true;
}

void BlockingPool::worker(std::shared_ptr<State> state) {
  name_thread("zelmio-block");
  auto& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!s.jobs.empty()) {
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle_threads;
    bool woke = s.cv.wait_for(lock, s.idle, [&s] { return s.stopping || !s.jobs.empty(); });
    --s.idle_threads;
    if (!woke) break;  // idle for too long
  }
  --s.threads;
  if (s.threads == 0) s.done_cv.notify_all();
}

void BlockingPool::shutdown() {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  // Jobs already queued still run; a job that never ends would hold us here,
  // so the wait is bounded, and the workers keep the state they need.
  auto all_ended = [&s] { return s.threads == 0; };
  if (shutdown_wait_ == kUntilDone) {
    s.done_cv.wait(lock, all_ended);
  } else {
    s.done_cv.wait_for(lock, shutdown_wait_, all_ended);
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

Runtime::Runtime(const RuntimeOptions& options)
    : // A job of run_blocking posts its result to its caller's loop, so the
      // loops must outlive every job: the runtime's pool waits for them all
      // (name lookups, which end within the resolver's own time limits)
      // before the loops go.
      pool_(options.max_blocking_threads, options.blocking_idle, BlockingPool::kUntilDone) {
  const int n = options.worker_threads < 1 ? 1 : options.worker_threads;
  loads_ = std::make_shared<LoopLoads>(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // One thread per loop: the scheduler may skip the locks that guard a
    // queue shared between threads, but posts from other threads stay safe.
    loops_.push_back(std::make_unique<Loop>(1));
    boost::asio::make_service<LoopRing>(*loops_.back(), this, static_cast<std::size_t>(i));
    // A timer brings up the loop's reactor (its epoll, timer and wake-up
    // descriptors) now: descriptors that come and go with the runtime, not
    // with whichever connection first lands on the loop.
    boost::asio::steady_timer reactor_up(*loops_.back());
    guards_.emplace_back(loops_.back()->get_executor());
  }
}

Executor Runtime::next_loop() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

Placement Runtime::place_connection(std::size_t accepting) {
  // The least busy loop takes the connection; the accepting loop wins a
  // tie, which saves handing the connection to another thread. Closing
  // connections do not count: a client that connects again as soon as its
  // last connection ended finds that one still closing on this loop.
  std::size_t best = accepting;
  int least = loads_->busy(accepting);
  if (least > 0) {
    // Ties between the others go round, so that a burst spreads evenly.
    std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < loops_.size(); ++k) {
      std::size_t i = (start + k) % loops_.size();
      int load = loads_->busy(i);
      if (load < least) {
        least = load;
        best = i;
      }
    }
  }
  return Placement{loops_[best]->get_executor(), LoopLease(loads_, best)};
}

namespace {
// The loads and the index of the runtime loop that this thread runs.
thread_local LoopLoads* this_loop_loads = nullptr;
thread_local std::size_t this_loop_index = 0;
}  // namespace

ClosingMark::ClosingMark() : loads_(this_loop_loads), index_(this_loop_index) {
  if (loads_) loads_->closing[index_].fetch_add(1, std::memory_order_relaxed);
}

ClosingMark::~ClosingMark() {
  if (loads_) loads_->closing[index_].fetch_sub(1, std::memory_order_relaxed);
}

Placement place_connection(const Executor& accepting) {
  auto root = root_executor(accepting);
  auto& ctx = boost::asio::query(root, boost::asio::execution::context);
  if (boost::asio::has_service<LoopRing>(ctx)) {
    auto& ring = boost::asio::use_service<LoopRing>(ctx);
    if (ring.runtime) return ring.runtime->place_connection(ring.index);
  }
  return Placement{root, LoopLease()};
}

bool detail::single_threaded_loop(const Executor& ex) {
  auto& ctx = boost::asio::query(root_executor(ex), boost::asio::execution::context);
  return boost::asio::has_service<LoopRing>(ctx) && boost::asio::use_service<LoopRing>(ctx).runtime != nullptr;
}

Executor next_loop(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (boost::asio::has_service<LoopRing>(ctx)) {
    if (auto* rt = boost::asio::use_service<LoopRing>(ctx).runtime) return rt->next_loop();
  }
  return root_executor(ex);
}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> rt(new Runtime(options));
  try {
    for (std::size_t i = 0; i < rt->loops_.size(); ++i) {
      rt->workers_.emplace_back([ctx = rt->loops_[i].get(), loads = rt->loads_.get(), i] {
        name_thread("zelmio-loop");
        this_loop_loads = loads;
        this_loop_index = i;
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return fail_other(std::string("runtime start failed: ") + e.what());
  }
  return rt;
}

Runtime::~Runtime() {
  shutdown();
  // A task left on one loop may hold a socket of another: every loop drops
  // its pending work while all of them still stand.
  for (auto& loop : loops_) loop->shutdown();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& g : guards_) g.reset();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : workers_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  pool_.shutdown();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Interval::Interval(const Executor& ex, std::chrono::steady_clock::duration period)
    : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  next_ += period_;
}

}  // namespace zelmio::base
