#include "base/runtime.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelmio::base {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_(idle) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_threads_ == 0 && threads_ < max_threads_) {
    ++threads_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      // No new thread: an existing one will take the job when it is free.
      if (threads_ == 0) {
        jobs_.pop_back();
        return false;
      }
    }
  } else {
    cv_.notify_one();
  }
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_threads_;
    bool woke = cv_.wait_for(lock, idle_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_threads_;
    if (!woke) break;  // idle for too long
  }
  --threads_;
  if (threads_ == 0) done_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Jobs already queued still run; a job that never ends would hold us here,
  // so the wait is bounded.
  done_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

Runtime::Runtime(const RuntimeOptions& options)
    : ctx_(options.worker_threads),
      guard_(ctx_.get_executor()),
      pool_(options.max_blocking_threads, options.blocking_idle) {}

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
