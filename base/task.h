#pragma once
// Tasks on the asynchronous runtime: spawn a coroutine that runs one step at
// a time (on its loop's one thread, or on a strand of its own where several
// threads run the loop), abort it (its pending operation is cancelled and
// every later wait throws, which unwinds the coroutine and frees what it
// owns), and join it for its value or for the reason it did not produce
// one.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/waiters.h"

namespace zelmio::base {

using Executor = boost::asio::any_io_executor;
template <class T>
using Task = boost::asio::awaitable<T>;

// Why a task produced no value. Its display follows the runtime's texts.
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::uint64_t task_id = 0;
  std::optional<std::string> message;  // the panic's message, when it had one

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  std::string display() const;
};

std::uint64_t next_task_id();

namespace detail {

template <class T>
struct Slot {
  std::optional<T> value;
};
template <>
struct Slot<void> {
  bool done = false;
};

template <class T>
class TaskState {
 public:
  using Outcome = std::conditional_t<std::is_void_v<T>, std::optional<JoinError>, std::expected<T, JoinError>>;
  using JoinHandler = boost::asio::any_completion_handler<void(boost::system::error_code, Outcome)>;

  TaskState(std::uint64_t id, Executor home) : id_(id), home_(std::move(home)) {}

  std::uint64_t id() const { return id_; }
  const Executor& home() const { return home_; }
  boost::asio::cancellation_signal& signal() { return signal_; }

  void abort() {
    if (finished_.load()) return;
    abort_requested_.store(true);
    // The signal is not thread-safe; emit it where the task runs.
    boost::asio::dispatch(home_, [self = std::weak_ptr<TaskState>(self_)]() {
      if (auto s = self.lock()) {
        if (!s->finished_.load()) s->signal_.emit(boost::asio::cancellation_type::all);
      }
    });
  }

  bool abort_requested() const { return abort_requested_.load(); }
  bool is_finished() const { return finished_.load(); }

  void finish(Outcome outcome) {
    std::list<JoinWaiter> waiters;
    {
      std::lock_guard lock(mu_);
      outcome_.emplace(std::move(outcome));
      finished_.store(true);
      waiters = waiters_.take_all();
    }
    for (auto& w : waiters) complete_later(w.ex, std::move(w.handler), boost::system::error_code{}, copy_outcome());
  }

  void start_join(WaiterExecutor hex, JoinHandler handler) {
    std::unique_lock lock(mu_);
    if (outcome_) {
      auto o = copy_outcome_locked();
      lock.unlock();
      complete_later(hex, std::move(handler), boost::system::error_code{}, std::move(o));
      return;
    }
    // Joins are cancellable: an aborted joiner stops waiting, the task goes on.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::uint64_t wid = ++next_waiter_;
    waiters_.push_back(JoinWaiter{wid, hex, std::move(handler)});
    if (slot.is_connected()) {
      std::weak_ptr<TaskState> weak = self_;
      slot.assign([weak, wid](boost::asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel_join(wid);
      });
    }
  }

  void set_self(const std::shared_ptr<TaskState>& s) { self_ = s; }

 private:
  Outcome copy_outcome() {
    std::lock_guard lock(mu_);
    return copy_outcome_locked();
  }
  Outcome copy_outcome_locked() {
    // The value moves to the first joiner; later joiners see a cancelled join.
    if constexpr (std::is_void_v<T>) {
      return *outcome_;
    } else {
      if (taken_) return std::unexpected(JoinError{JoinError::Kind::Cancelled, id_, std::nullopt});
      taken_ = true;
      return std::move(*outcome_);
    }
  }
  void cancel_join(std::uint64_t wid) {
    std::unique_lock lock(mu_);
    auto w = waiters_.take(wid);
    lock.unlock();
    if (!w) return;
    // Built in place: a T without a default constructor (a stream) has no
    // empty Outcome to assign to.
    Outcome o = [&]() -> Outcome {
      if constexpr (std::is_void_v<T>) {
        return JoinError{JoinError::Kind::Cancelled, id_, std::nullopt};
      } else {
        return std::unexpected(JoinError{JoinError::Kind::Cancelled, id_, std::nullopt});
      }
    }();
    complete_later(w->ex, std::move(w->handler), boost::system::error_code(boost::asio::error::operation_aborted),
                   std::move(o));
  }

  std::uint64_t id_;
  Executor home_;
  boost::asio::cancellation_signal signal_;
  std::weak_ptr<TaskState> self_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  std::optional<Outcome> outcome_;
  bool taken_ = false;
  struct JoinWaiter {
    std::uint64_t id;
    WaiterExecutor ex;
    JoinHandler handler;
    [[no_unique_address]] NotAssignable pin{};
  };
  WaiterList<JoinWaiter> waiters_;
  std::uint64_t next_waiter_ = 0;
};

JoinError join_error_from(std::exception_ptr e, std::uint64_t id, bool aborted);

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> body) {
  using Outcome = typename TaskState<T>::Outcome;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->finish(Outcome{});
    } else {
      T value = co_await std::move(body);
      st->finish(Outcome(std::move(value)));
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  auto err = join_error_from(failure, st->id(), st->abort_requested());
  if constexpr (std::is_void_v<T>) {
    st->finish(Outcome(std::move(err)));
  } else {
    st->finish(Outcome(std::unexpected(std::move(err))));
  }
}

}  // namespace detail

// A handle on a spawned task. Dropping it detaches the task; AbortOnDrop
// below ties the task's life to an owner instead.
template <class T>
class JoinHandle {
 public:
  using Outcome = typename detail::TaskState<T>::Outcome;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  std::uint64_t id() const { return st_ ? st_->id() : 0; }
  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  explicit operator bool() const { return st_ != nullptr; }

  // Waits for the task: its value, or the JoinError that says why there is none.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto join(Token token = {}) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Outcome)>(
        [st = st_](auto handler) {
          auto hex = detail::executor_of(handler);
          st->start_join(hex, std::move(handler));
        }, token);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// The executor under any strands. A task spawned with a task's own executor
// runs one at a time with that task (on its strand, or on the same
// single-threaded loop); spawned on another loop (next_loop) it runs in
// parallel.
inline Executor root_executor(Executor ex) {
  while (const auto* s = ex.target<boost::asio::strand<Executor>>()) ex = s->get_inner_executor();
  return ex;
}

namespace detail {

// Whether exactly one thread runs ex's event loop, as on every loop of the
// runtime. A task there runs one step at a time without a strand of its
// own, which would cost the task an allocation and each of its steps a lock.
bool single_threaded_loop(const Executor& ex);

}  // namespace detail

template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> body) {
  Executor home = detail::single_threaded_loop(ex) ? root_executor(ex) : Executor(boost::asio::make_strand(ex));
  auto st = std::make_shared<detail::TaskState<T>>(next_task_id(), home);
  st->set_self(st);
  // The completion handler keeps the task state, and with it the cancellation
  // signal, alive until the spawned coroutine has wound down completely.
  boost::asio::co_spawn(home, detail::run_task<T>(st, std::move(body)),
                        boost::asio::bind_cancellation_slot(st->signal().slot(), [st](std::exception_ptr) {}));
  return JoinHandle<T>(st);
}

// Owns a task: aborts it when the owner lets go.
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<T> h) : h_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
      o.h_ = JoinHandle<T>();
    }
    return *this;
  }
  ~AbortOnDrop() { h_.abort(); }
  JoinHandle<T>& handle() { return h_; }

 private:
  JoinHandle<T> h_;
};

}  // namespace zelmio::base
