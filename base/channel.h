/*
 * Passes values between tasks through one mutex-guarded state that the Sender and Receiver handles
 * share. A value goes straight to a waiting receiver if there is one, else into the buffer, else
 * it stays with its waiting send until a receive makes room. Waiters are unlinked under the lock,
 * but their handlers are passed to complete_later only after it is released. Sender handles are
 * counted and dropping the last one ends the stream, while closing the receiving end discards
 * whatever is queued.
 */
#pragma once
// Bounded multi-producer channel with the semantics our tasks rely on:
// - send waits while the channel is full, in arrival order; try_send never waits;
// - the receiver gets buffered values even after every sender is gone, then
//   learns that the channel is closed;
// - closing the receiving end fails waiting and later sends at once;
// - every wait can be cancelled by aborting the task that waits.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/waiters.h"

namespace zelmio::base {

enum class TrySendError { Full, Closed };

namespace detail {

// Two rules hold whenever mu_ is free: a receiver waits only while buffer_ and senders_ are empty,
// and a sender waits only while buffer_ is at capacity. They hold because sends serve a waiting
// receiver before they buffer, and each take refills the freed place from the first waiting
// sender.
template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using RecvHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)>;
  using SendHandler = boost::asio::any_completion_handler<void(boost::system::error_code, bool)>;

  // A capacity of 0 becomes 1, so there is no pure rendezvous mode: the first send succeeds
  // without a receiver.
  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Returns false when the receiving end is closed.
  bool try_send(T& value, TrySendError* why) {
    std::unique_lock lock(mu_);
    if (receiver_closed_) {
      if (why) *why = TrySendError::Closed;
      return false;
    }
    if (auto w = receivers_.pop_front()) {
      lock.unlock();
      complete_later(w->ex, std::move(w->handler), boost::system::error_code{}, std::optional<T>(std::move(value)));
      return true;
    }
    // Senders already waiting also count as full, so that a newcomer cannot overtake them. The
    // value is left unmoved on this path.
    if (buffer_.size() >= capacity_ || !senders_.empty()) {
      if (why) *why = TrySendError::Full;
      return false;
    }
    buffer_.push_back(std::move(value));
    return true;
  }

  // Ends in one of four ways: false at once when closed, true at once after a direct hand-over or
  // after buffering, or a queued entry that a later take, close or cancellation completes.
  void start_send(T value, WaiterExecutor hex, SendHandler handler) {
    std::unique_lock lock(mu_);
    if (receiver_closed_) {
      lock.unlock();
      complete_later(hex, std::move(handler), boost::system::error_code{}, false);
      return;
    }
    if (auto w = receivers_.pop_front()) {
      lock.unlock();
      complete_later(w->ex, std::move(w->handler), boost::system::error_code{}, std::optional<T>(std::move(value)));
      complete_later(hex, std::move(handler), boost::system::error_code{}, true);
      return;
    }
    if (buffer_.size() < capacity_ && senders_.empty()) {
      buffer_.push_back(std::move(value));
      lock.unlock();
      complete_later(hex, std::move(handler), boost::system::error_code{}, true);
      return;
    }
    std::uint64_t id = ++next_id_;
    // Fetched before the handler is moved into the list, since the slot is looked up through the
    // handler.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    senders_.push_back(SendWaiter{id, std::move(value), hex, std::move(handler)});
    if (slot.is_connected()) {
      // A weak pointer keeps the slot from prolonging the channel's life. The lock is still held
      // here, so no other thread can complete the new waiter before its cancellation is in place.
      std::weak_ptr<ChannelState> weak = this->shared_from_this();
      slot.assign([weak, id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_send(id);
      });
    }
  }

  void start_recv(WaiterExecutor hex, RecvHandler handler) {
    std::unique_lock lock(mu_);
    std::optional<SendWaiter> released;
    // Tried before the closed check below, so values still queued are delivered even when no
    // sender is left.
    if (auto value = take_locked(released)) {
      lock.unlock();
      if (released) complete_later(released->ex, std::move(released->handler), boost::system::error_code{}, true);
      complete_later(hex, std::move(handler), boost::system::error_code{}, std::move(value));
      return;
    }
    // With nothing queued and no sender left, waiting could never end, so the receive completes
    // with an empty optional and no error code.
    if (sender_count_ == 0 || receiver_closed_) {
      lock.unlock();
      complete_later(hex, std::move(handler), boost::system::error_code{}, std::optional<T>());
      return;
    }
    std::uint64_t id = ++next_id_;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    receivers_.push_back(RecvWaiter{id, hex, std::move(handler)});
    if (slot.is_connected()) {
      std::weak_ptr<ChannelState> weak = this->shared_from_this();
      slot.assign([weak, id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_recv(id);
      });
    }
  }

  // An empty result means only that nothing was queued at this moment; it does not tell an idle
  // channel from a closed one.
  std::optional<T> try_recv() {
    std::unique_lock lock(mu_);
    std::optional<SendWaiter> released;
    auto value = take_locked(released);
    lock.unlock();
    if (released) complete_later(released->ex, std::move(released->handler), boost::system::error_code{}, true);
    return value;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++sender_count_;
  }

  void drop_sender() {
    std::unique_lock lock(mu_);
    // Only the drop that brings the count to zero goes on: with three handles, the first two drops
    // return here.
    if (--sender_count_ > 0) return;
    // Last sender gone: waiting receivers learn the channel is closed, but
    // only once the buffer is empty (it is, or nobody would be waiting).
    auto receivers = receivers_.take_all();
    lock.unlock();
    for (auto& r : receivers) complete_later(r.ex, std::move(r.handler), boost::system::error_code{}, std::optional<T>());
  }

  void close_receiver() {
    std::unique_lock lock(mu_);
    // Set under the same lock that empties the queues and never cleared, so no send can slip a
    // value in afterwards.
    receiver_closed_ = true;
    auto senders = senders_.take_all();
    auto receivers = receivers_.take_all();
    // Moved to a local so that the values' destructors run after the lock is released. The clear
    // that follows is needed because a moved-from deque has unspecified contents.
    std::deque<T> dropped = std::move(buffer_);
    buffer_.clear();
    lock.unlock();
    for (auto& s : senders) complete_later(s.ex, std::move(s.handler), boost::system::error_code{}, false);
    for (auto& r : receivers) complete_later(r.ex, std::move(r.handler), boost::system::error_code{}, std::optional<T>());
  }

  bool receiver_closed() const {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }

 private:
  struct SendWaiter {
    std::uint64_t id;
    T value;
    WaiterExecutor ex;
    SendHandler handler;
    [[no_unique_address]] NotAssignable pin{};
  };
  struct RecvWaiter {
    std::uint64_t id;
    WaiterExecutor ex;
    RecvHandler handler;
    [[no_unique_address]] NotAssignable pin{};
  };

  // Takes the next value: the oldest buffered one, whose place the first
  // waiting sender then fills (that sender is handed back to be completed
  // outside the lock), or straight from a waiting sender.
  std::optional<T> take_locked(std::optional<SendWaiter>& released) {
    if (!buffer_.empty()) {
      T value = std::move(buffer_.front());
      buffer_.pop_front();
      if (auto s = senders_.pop_front()) {
        // With capacity 2, a buffer of a, b and a waiting send of c, a take returns a, leaves b, c
        // in the buffer and reports success to the sender of c.
        released.emplace(std::move(*s));
        buffer_.push_back(std::move(released->value));
      }
      return value;
    }
    if (auto s = senders_.pop_front()) {
      released.emplace(std::move(*s));
      return std::optional<T>(std::move(released->value));
    }
    return std::nullopt;
  }

  void cancel_send(std::uint64_t id) {
    std::unique_lock lock(mu_);
    // Whoever unlinks the entry first completes it. If a receive or a close was quicker, the id is
    // no longer in the list and nothing more happens, so the handler is not completed twice.
    auto w = senders_.take(id);
    lock.unlock();
    if (w) complete_later(w->ex, std::move(w->handler), boost::system::error_code(boost::asio::error::operation_aborted), false);
  }

  void cancel_recv(std::uint64_t id) {
    std::unique_lock lock(mu_);
    auto w = receivers_.take(id);
    lock.unlock();
    if (w) {
      complete_later(w->ex, std::move(w->handler), boost::system::error_code(boost::asio::error::operation_aborted),
                     std::optional<T>());
    }
  }

  mutable std::mutex mu_;
  std::size_t capacity_;
  std::deque<T> buffer_;
  WaiterList<SendWaiter> senders_;
  WaiterList<RecvWaiter> receivers_;
  std::size_t sender_count_ = 0;
  bool receiver_closed_ = false;
  // Shared by both lists and only ever incremented, so a late cancellation cannot hit a newer
  // waiter.
  std::uint64_t next_id_ = 0;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {
    if (st_) st_->add_sender();
  }
  // Delegates to the counting constructor, so a copy is one more sender; copying an empty handle
  // counts nothing.
  Sender(const Sender& o) : Sender(o.st_) {}
  // Takes over the source's place in the count. The source is left null, so its destructor drops
  // nothing.
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  // The parameter is already a counted copy or a moved handle. After the swap it carries the old
  // channel, which its destructor then drops.
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (st_) {
      st_->drop_sender();
      st_.reset();
    }
  }
  explicit operator bool() const { return st_ != nullptr; }

  // Waits for room; false when the receiving end is closed (the value is dropped).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto send(T value, Token token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [st = st_](auto handler, T v) {
          auto hex = detail::executor_of(handler);
          if (!st) {
            detail::complete_later(hex, std::move(handler), boost::system::error_code{}, false);
            return;
          }
          st->start_send(std::move(v), hex, std::move(handler));
        },
        token, std::move(value));
  }

  // Never waits. On failure the value is lost, as with a send that failed.
  bool try_send(T value, TrySendError* why = nullptr) {
    if (!st_) {
      if (why) *why = TrySendError::Closed;
      return false;
    }
    return st_->try_send(value, why);
  }

  // A false answer may be outdated by the time it is used, so the result of the send itself still
  // has to be checked.
  bool is_closed() const { return !st_ || st_->receiver_closed(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    // Without this test, self-assignment would close the channel and lose the state it was about
    // to take over.
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  // Not copyable because close() ends the channel for everyone: destroying one copy would cut off
  // the other.
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the buffer is empty.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto recv(Token token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [st = st_](auto handler) {
          auto hex = detail::executor_of(handler);
          if (!st) {
            detail::complete_later(hex, std::move(handler), boost::system::error_code{}, std::optional<T>());
            return;
          }
          st->start_recv(hex, std::move(handler));
        },
        token);
  }

  std::optional<T> try_recv() { return st_ ? st_->try_recv() : std::nullopt; }
  // Counts buffered values only; those held by waiting sends are left out.
  std::size_t size() const { return st_ ? st_->size() : 0; }

  // Closes the receiving end: queued values are dropped, waiting senders fail.
  void close() {
    if (st_) {
      st_->close_receiver();
      st_.reset();
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  // The local reference ends on return. The Sender built from it brings the count to 1, so the
  // channel starts open.
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace zelmio::base
