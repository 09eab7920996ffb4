#pragma once
// Waits for the first of several spawned tasks to end and reports which one
// ended and how. The other tasks are left running: the caller decides whether
// to abort them.

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/channel.h"
#include "base/task.h"

namespace zelmio::base {

template <class T>
Task<std::pair<std::size_t, typename JoinHandle<T>::Outcome>> join_first(const std::vector<JoinHandle<T>>& handles) {
  using Outcome = typename JoinHandle<T>::Outcome;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_channel<std::pair<std::size_t, Outcome>>(handles.size() + 1);
  std::vector<AbortOnDrop<void>> joiners;
  joiners.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    joiners.emplace_back(spawn(ex, [](JoinHandle<T> h, std::size_t i, Sender<std::pair<std::size_t, Outcome>> tx)
                                       -> Task<void> {
      auto outcome = co_await h.join();
      tx.try_send({i, std::move(outcome)});
    }(handles[i], i, tx)));
  }
  tx.reset();
  auto first = co_await rx.recv();
  // Every joiner holds a sender, so the channel stays open until one reports.
  co_return std::move(*first);
}

}  // namespace zelmio::base
