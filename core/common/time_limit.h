#pragma once
// A time limit around one asynchronous step.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.h"

namespace zelmio::core::common {

// Runs body for at most `limit` on the caller's executor. On expiry body is
// cancelled where it waits, which drops whatever it holds (sockets close),
// and nothing is returned. A step that waits on something that cannot be
// cancelled must run that part as a task of its own and join it.
template <class T>
base::Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, base::Task<T> body) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto raced = co_await (std::move(body) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace zelmio::core::common
