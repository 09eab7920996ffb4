#include "base/runtime.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelmio::base {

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
    : ctx_(options.worker_threads),
      guard_(ctx_.get_executor()),
      // A job of run_blocking holds its caller's strand and posts its result
      // there, so the io_context must outlive every job: the runtime's pool
      // waits for them all (name lookups, which end within the resolver's
      // own time limits) before the context goes.
      pool_(options.max_blocking_threads, options.blocking_idle, BlockingPool::kUntilDone) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> rt(new Runtime(options));
  try {
    for (int i = 0; i < options.worker_threads; ++i) {
      rt->workers_.emplace_back([ctx = &rt->ctx_] { ctx->run(); });
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return fail_other(std::string("runtime start failed: ") + e.what());
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  ctx_.stop();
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
