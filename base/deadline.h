#pragma once
// Time limits that cost no system call to set or to clear.
//
// A reactor timer re-arms its loop's timer descriptor (timerfd_settime)
// whenever it becomes the loop's earliest, which on a loop serving one
// connection at a time is every limit it sets: the handshake's, the
// connect's, the first data's. Limits almost never strike, so they need not
// cost that. Each event loop keeps its limits in lists, one list per length
// of limit, each list in the order its limits were set, so that the first
// entry of a list is its earliest. One reactor timer per loop wakes at the
// earliest limit set, or a little later when that one was cleared meanwhile;
// it is re-armed only when a limit earlier than every other is set. A limit
// that is cleared is unlinked at once and touches no timer.
//
// A Deadline is set and cleared on the thread that runs its loop (the
// connection's own). Its action runs there too, once, unless the deadline is
// cleared first; an action never runs after clear() has returned.

#include <chrono>
#include <functional>
#include <memory>

#include "base/task.h"

namespace zelmio::base {

struct DeadlineLoop;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;
  ~Deadline() { clear(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Arms the limit `length` from now on the loop that ex runs on; an armed
  // limit is cleared first. `action` runs on that loop's thread when the
  // limit strikes.
  void set(const Executor& ex, Clock::duration length, std::function<void()> action);
  // Disarms the limit; the action will not run.
  void clear();
  bool armed() const { return list_ != nullptr; }

 private:
  friend struct DeadlineLoop;
  struct List;

  List* list_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Clock::time_point when_{};
  std::function<void()> action_;
  std::shared_ptr<DeadlineLoop> loop_;
};

// Limits set on the loop so far that are still armed (for tests).
std::size_t armed_deadlines(const Executor& ex);

}  // namespace zelmio::base
