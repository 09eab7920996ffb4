#include "base/deadline.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelmio::base {

// The limits of one length, earliest first.
struct Deadline::List {
  Clock::duration length{};
  Deadline* head = nullptr;
  Deadline* tail = nullptr;
};

// The limits of one event loop. Its lists and its timer go with the loop;
// a Deadline that outlives its loop holds this state (closed by then), not
// the loop's service.
struct DeadlineLoop {
  using Clock = Deadline::Clock;

  explicit DeadlineLoop(boost::asio::io_context& io) : io(io), wake(io) {}

  boost::asio::io_context& io;
  // Loops have one thread; the lock only keeps a limit set from elsewhere
  // (a test's own thread) from tearing the lists.
  std::mutex mu;
  std::optional<boost::asio::steady_timer> wake;
  Clock::time_point wake_at = Clock::time_point::max();  // max: no wait pending
  std::vector<std::unique_ptr<Deadline::List>> lists;   // a handful of lengths
  std::size_t armed = 0;
  std::atomic<bool> closed{false};

  Deadline::List& list_for(Clock::duration length) {
    for (auto& l : lists) {
      if (l->length == length) return *l;
    }
    lists.push_back(std::make_unique<Deadline::List>());
    lists.back()->length = length;
    return *lists.back();
  }

  static void unlink(Deadline& d) {
    auto& l = *d.list_;
    (d.prev_ ? d.prev_->next_ : l.head) = d.next_;
    (d.next_ ? d.next_->prev_ : l.tail) = d.prev_;
    d.prev_ = d.next_ = nullptr;
    d.list_ = nullptr;
  }

  Clock::time_point earliest() const {
    auto t = Clock::time_point::max();
    for (const auto& l : lists) {
      if (l->head && l->head->when_ < t) t = l->head->when_;
    }
    return t;
  }

  // Arms the loop's timer for `at`. The wait is not counted as work of the
  // loop: a loop run until its work is done must not stay up for a limit
  // that nothing waits on any more (the handler counts itself back in).
  void arm(std::shared_ptr<DeadlineLoop> self, Clock::time_point at) {
    wake_at = at;
    wake->expires_at(at);
    wake->async_wait([self = std::move(self), at](boost::system::error_code ec) {
      self->io.get_executor().on_work_started();
      if (!ec) self->fire(self, at);
    });
    io.get_executor().on_work_finished();
  }

  void fire(const std::shared_ptr<DeadlineLoop>& self, Clock::time_point at) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      if (closed || wake_at != at) return;  // re-armed for an earlier limit meanwhile
      wake_at = Clock::time_point::max();
      auto now = Clock::now();
      for (auto& l : lists) {
        while (l->head && l->head->when_ <= now) {
          Deadline& d = *l->head;
          unlink(d);
          --armed;
          due.push_back(std::move(d.action_));
          d.loop_.reset();
        }
      }
      if (auto next = earliest(); next != Clock::time_point::max()) arm(self, next);
    }
    for (auto& action : due) action();
  }
};

// The per-loop state, created with the loop's first limit. Every event loop
// of the engine, the runtime's and the tests' alike, is an io_context.
class DeadlineService : public boost::asio::execution_context::service {
 public:
  using key_type = DeadlineService;
  static inline boost::asio::execution_context::id id;

  explicit DeadlineService(boost::asio::execution_context& ctx)
      : service(ctx), state_(std::make_shared<DeadlineLoop>(static_cast<boost::asio::io_context&>(ctx))) {}

  void shutdown() override {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->wake.reset();
  }

  const std::shared_ptr<DeadlineLoop>& state() const { return state_; }

 private:
  std::shared_ptr<DeadlineLoop> state_;
};

namespace {

std::shared_ptr<DeadlineLoop> loop_state(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // Each loop's thread asks for its own loop nearly every time.
  thread_local const boost::asio::execution_context* last_ctx = nullptr;
  thread_local std::shared_ptr<DeadlineLoop> last_state;
  if (&ctx == last_ctx && last_state && !last_state->closed) return last_state;
  last_ctx = &ctx;
  last_state = boost::asio::use_service<DeadlineService>(ctx).state();
  return last_state;
}

}  // namespace

void Deadline::set(const Executor& ex, Clock::duration length, std::function<void()> action) {
  clear();
  auto state = loop_state(root_executor(ex));
  std::lock_guard lock(state->mu);
  if (state->closed) return;
  auto& list = state->list_for(length);
  when_ = Clock::now() + length;
  action_ = std::move(action);
  list_ = &list;
  prev_ = list.tail;
  (list.tail ? list.tail->next_ : list.head) = this;
  list.tail = this;
  ++state->armed;
  loop_ = state;
  if (when_ < state->wake_at) state->arm(state, when_);
}

void Deadline::clear() {
  auto state = std::move(loop_);
  if (!state) return;
  std::lock_guard lock(state->mu);
  if (list_ != nullptr) {
    DeadlineLoop::unlink(*this);
    --state->armed;
  }
  action_ = nullptr;
}

std::size_t armed_deadlines(const Executor& ex) {
  auto state = loop_state(root_executor(ex));
  std::lock_guard lock(state->mu);
  return state->armed;
}

}  // namespace zelmio::base
