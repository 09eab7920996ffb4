#pragma once
// A queue of suspended operations that other threads complete later. The base
// of the channels, the asynchronous mutex and task joins: each waiter keeps
// its handler's executor and cancellation slot, is completed on its own
// executor, and can be cancelled (for instance when its task is aborted).
//
// Pending handlers live in WaiterList, never in a container that shifts its
// elements: Boost 1.81's any_completion_handler recurses without end when one
// pending handler is move-assigned into another, which is what erasing from
// the middle of a deque or vector does to the neighbours.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace zelmio::base::detail {

// Completes a handler on its own executor, never inline in the caller, and
// detaches its cancellation slot first so that no late cancellation can reach
// an operation that has already finished.
using WaiterExecutor = boost::asio::any_io_executor;

// The executor a handler wants to be completed on, captured while its type is
// still known (type-erased handlers only expose an executor that cannot post).
template <class Handler>
WaiterExecutor executor_of(const Handler& h) {
  return boost::asio::get_associated_executor(h, boost::asio::system_executor());
}

template <class Handler, class... Args>
void complete_later(const WaiterExecutor& ex, Handler handler, Args... args) {
  boost::asio::post(ex, [h = std::move(handler), tup = std::make_tuple(std::move(args)...)]() mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::apply([&](auto&&... a) { std::move(h)(std::forward<decltype(a)>(a)...); }, std::move(tup));
  });
}

// A member of every waiter record: moving one waiter onto another (the
// recursion above) does not compile, moving it into a fresh object does.
struct NotAssignable {
  NotAssignable() = default;
  NotAssignable(NotAssignable&&) = default;
  NotAssignable& operator=(NotAssignable&&) = delete;
};

// Waiters in arrival order. Each lives in a node of its own from push to
// take, so taking one from the middle (a cancelled wait) leaves the others
// where they are; waiters only ever move into fresh objects.
template <class W>
class WaiterList {
  static_assert(!std::is_move_assignable_v<W>, "a waiter record needs a NotAssignable member");

 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void push_back(W w) { items_.push_back(std::move(w)); }

  std::optional<W> pop_front() {
    if (items_.empty()) return std::nullopt;
    std::optional<W> w(std::in_place, std::move(items_.front()));
    items_.pop_front();
    return w;
  }

  // The waiter with this id, when it is still queued.
  std::optional<W> take(std::uint64_t id) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->id != id) continue;
      std::optional<W> w(std::in_place, std::move(*it));
      items_.erase(it);
      return w;
    }
    return std::nullopt;
  }

  // Empties the list; the nodes change owner, nothing is moved.
  std::list<W> take_all() {
    std::list<W> out;
    out.splice(out.end(), items_);
    return out;
  }

 private:
  std::list<W> items_;
};

}  // namespace zelmio::base::detail
