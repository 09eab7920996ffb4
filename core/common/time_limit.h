#pragma once
// A time limit around one asynchronous step.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.h"
#include "base/task.h"

namespace zelmio::core::common {

// What a limit and the step it cuts off share: the step's cancellation, and
// whether the limit struck before the step ended. Held by the limit's action
// too, which may run after the caller has gone.
struct LimitRace {
  boost::asio::cancellation_signal cancel;
  bool expired = false;
  bool done = false;
};

// Arms `deadline` to cancel whatever waits under race's signal once `limit`
// has passed, unless the step is done by then. The action runs on the
// loop's thread; the signal is only ever touched from ex, where the step
// runs.
inline void cut_off_after(base::Deadline& deadline, const base::Executor& ex,
                          std::chrono::steady_clock::duration limit, const std::shared_ptr<LimitRace>& race) {
  deadline.set(ex, limit, [race, ex] {
    boost::asio::dispatch(ex, [race] {
      if (race->done) return;
      race->expired = true;
      race->cancel.emit(boost::asio::cancellation_type::all);
    });
  });
}

namespace detail {

// A spawned step's value must have an empty state for the case where it
// throws; std::optional gives every T one.
template <class T>
base::Task<std::optional<T>> optional_of(base::Task<T> body) {
  co_return co_await std::move(body);
}

}  // namespace detail

// Runs body for at most `limit` on the caller's executor. On expiry body is
// cancelled where it waits, which drops whatever it holds (sockets close),
// and nothing is returned. A step that waits on something that cannot be
// cancelled must run that part as a task of its own and join it. An abort of
// the caller reaches body as well; what body throws is thrown on.
//
// One limit of the loop's deadlines whose action cancels body: no group of
// racing coroutines and no timer of the reactor, since a limit almost never
// strikes and should cost nothing until it does.
template <class T>
base::Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, base::Task<T> body) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto outer = co_await asio::this_coro::cancellation_state;
  auto race = std::make_shared<LimitRace>();
  base::Deadline deadline;
  cut_off_after(deadline, ex, limit, race);
  // body waits under the race's signal; the caller's own cancellation is
  // passed on to it.
  auto slot = outer.slot();
  if (slot.is_connected()) slot.assign([race](asio::cancellation_type type) { race->cancel.emit(type); });
  auto ended = co_await asio::co_spawn(ex, detail::optional_of(std::move(body)),
                                       asio::bind_cancellation_slot(race->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  race->done = true;
  if (slot.is_connected()) slot.clear();
  deadline.clear();
  // A step cut off by the limit may throw from where it waited (a cancelled
  // wait that throws); that is the limit's doing, not a fault of its own.
  if (race->expired) co_return std::nullopt;
  if (auto& e = std::get<0>(ended)) std::rethrow_exception(e);
  co_return std::move(std::get<1>(ended));
}

// The same for a body that waits on nothing but `socket` (a client's
// handshake): at the limit, the socket's pending operation is cancelled,
// which ends body, rather than body running as a spawned step of its own
// (an allocation and a round of the event loop on every connection). An
// abort of the caller reaches body as it always does.
template <class T, class Socket>
base::Task<std::optional<T>> within_on(Socket& socket, std::chrono::steady_clock::duration limit, base::Task<T> body) {
  namespace asio = boost::asio;
  struct Race {
    bool expired = false;
    bool done = false;
  };
  auto ex = co_await asio::this_coro::executor;
  // Shared with the deadline's action, which may run after this frame is gone.
  auto race = std::make_shared<Race>();
  base::Deadline deadline;
  deadline.set(ex, limit, [race, &socket, ex] {
    asio::dispatch(ex, [race, &socket] {
      if (race->done) return;
      race->expired = true;
      // Cancelling ends a pending wait; shutting the socket down also ends
      // one that body starts later, and keeps body from writing anything
      // more (an error reply) to a client that has been let go.
      boost::system::error_code ignored;
      socket.cancel(ignored);
      socket.shutdown(Socket::shutdown_both, ignored);
    });
  });
  // However body ends, a late action must no longer touch the socket.
  struct MarkDone {
    Race& race;
    ~MarkDone() { race.done = true; }
  };
  std::optional<T> out;
  {
    MarkDone mark{*race};
    out.emplace(co_await std::move(body));
  }
  deadline.clear();
  if (race->expired) co_return std::nullopt;
  co_return out;
}

}  // namespace zelmio::core::common
