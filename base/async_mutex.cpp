/*
 * Runs the queue behind the lock. A short std::mutex guards the flag and the waiter list and is
 * let go before a handler is completed. While tasks wait, locked_ stays true and a release passes
 * ownership on in a new guard. A waiter is taken out of the list by either release or cancel,
 * whichever comes first, so its handler is completed once.
 */
#include "base/async_mutex.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

namespace zelmio::base {

void AsyncLockGuard::unlock() {
  if (m_) {
    m_->release();
    m_.reset();
  }
}

AsyncLockGuard AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_ || !waiters_.empty()) return {};
  locked_ = true;
  return AsyncLockGuard(shared_from_this());
}

void AsyncMutex::start_lock(detail::WaiterExecutor hex, Handler handler) {
  std::unique_lock lock(mu_);
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    lock.unlock();
    detail::complete_later(hex, std::move(handler), boost::system::error_code{}, AsyncLockGuard(shared_from_this()));
    return;
  }
  std::uint64_t id = ++next_id_;
  // Read before the handler is moved into the list, because the slot is looked up through it.
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  waiters_.push_back(Waiter{id, hex, std::move(handler)});
  if (slot.is_connected()) {
    // Weak, so that a connected slot does not keep the mutex alive.
    std::weak_ptr<AsyncMutex> weak = shared_from_this();
    slot.assign([weak, id](boost::asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
}

void AsyncMutex::release() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the next waiter, so nobody can overtake it.
  auto w = waiters_.pop_front();
  lock.unlock();
  detail::complete_later(w->ex, std::move(w->handler), boost::system::error_code{}, AsyncLockGuard(shared_from_this()));
}

void AsyncMutex::cancel(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto w = waiters_.take(id);
  lock.unlock();
  // release took this waiter first, so it gets the lock and the cancellation has no effect here.
  if (!w) return;
  detail::complete_later(w->ex, std::move(w->handler), boost::system::error_code(boost::asio::error::operation_aborted),
                         AsyncLockGuard());
}

}  // namespace zelmio::base
