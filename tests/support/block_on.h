/*
 * Lets an ordinary blocking thread wait for a coroutine: the task is spawned on a strand of the
 * runtime, and its value or exception returns through a future.
 */
#pragma once
// Runs a coroutine to completion on a runtime from a test's own thread,
// within a time limit.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.h"
#include "base/task.h"

namespace zelmio::testing {

template <class T>
T block_on(const base::Executor& ex, base::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Shared with the coroutine, because after a timeout the caller leaves by exception while the
  // task may still be running and set the promise later.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  auto body = [](base::Task<T> t, std::shared_ptr<std::promise<T>> p) -> base::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        T v = co_await std::move(t);
        p->set_value(std::move(v));
      }
    } catch (...) {
      // Carries a throw from the task to f.get(), so it surfaces in the calling test.
      p->set_exception(std::current_exception());
    }
  };
  boost::asio::co_spawn(base::Executor(boost::asio::make_strand(ex)), body(std::move(t), p), boost::asio::detached);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return f.get();
}

template <class T>
T block_on(base::Runtime& rt, base::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return block_on(rt.executor(), std::move(t), limit);
}

}  // namespace zelmio::testing
