/*
 * Offers locking as an Asio operation that completes with an error code and a guard, and by
 * default is awaited. The guard shares ownership of the mutex, so the mutex lives at least as long
 * as it is held. Unlocking a guard leads to release, which frees the lock or makes a guard for the
 * next waiter.
 */
#pragma once
// An asynchronous mutex whose waiters are served in arrival order. Holders are
// tasks; the guard unlocks on destruction, also when its task is aborted.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/waiters.h"

namespace zelmio::base {

class AsyncMutex;

class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(std::shared_ptr<AsyncMutex> m) : m_(std::move(m)) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept = default;
  // Gives up the lock held so far before taking over the other one. Without the self check,
  // assigning a guard to itself would unlock it.
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::move(o.m_);
    }
    return *this;
  }
  ~AsyncLockGuard() { unlock(); }
  void unlock();
  explicit operator bool() const { return m_ != nullptr; }

 private:
  std::shared_ptr<AsyncMutex> m_;
};

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, AsyncLockGuard)>;

  // Locking calls shared_from_this, so a mutex must be owned by a shared_ptr; the private
  // constructor ensures this.
  static std::shared_ptr<AsyncMutex> create() { return std::shared_ptr<AsyncMutex>(new AsyncMutex()); }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto lock(Token token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, AsyncLockGuard)>(
        [self = shared_from_this()](auto handler) {
          // A separate statement, because the next line moves the handler away.
          auto hex = detail::executor_of(handler);
          self->start_lock(hex, std::move(handler));
        }, token);
  }

  // Takes the lock only when nobody holds it or waits for it.
  AsyncLockGuard try_lock();

 private:
  friend class AsyncLockGuard;
  AsyncMutex() = default;
  void start_lock(detail::WaiterExecutor hex, Handler handler);
  void release();
  void cancel(std::uint64_t id);

  struct Waiter {
    std::uint64_t id;
    detail::WaiterExecutor ex;
    Handler handler;
    [[no_unique_address]] detail::NotAssignable pin{};
  };
  std::mutex mu_;
  bool locked_ = false;
  detail::WaiterList<Waiter> waiters_;
  // Counts up for each waiter, so a late cancel cannot hit a newer one.
  std::uint64_t next_id_ = 0;
};

}  // namespace zelmio::base
