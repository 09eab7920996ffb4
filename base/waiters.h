#pragma once
// A queue of suspended operations that other threads complete later. The base
// of the channels, the asynchronous mutex and task joins: each waiter keeps
// its handler's executor and cancellation slot, is completed on its own
// executor, and can be cancelled (for instance when its task is aborted).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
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

}  // namespace zelmio::base::detail
