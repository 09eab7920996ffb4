#pragma once
// The tasks one owner has started. Each accept loop keeps its connection
// tasks in a group, so that they end with the loop: when the engine stops an
// inbound, its open connections are aborted too, and no connection task is
// left running without an owner. A task leaves the group when it ends;
// dropping the group (or abort_all) aborts the ones still running, and a
// task spawned into an aborted group is aborted at once.
//
// The group may be used from any thread. It never waits for its tasks:
// aborting is asynchronous, as everywhere in the runtime kit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"

namespace zelmio::base {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}
  ~TaskGroup() { abort_all(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Spawns body on ex (on a strand of its own, as base::spawn does) as a
  // member of this group.
  template <class T>
  JoinHandle<T> spawn(const Executor& ex, Task<T> body) {
    return spawn(ex, std::move(body), Nothing{});
  }

  // The same, with `keep` (for instance the connection's lease on its loop)
  // held until the member has ended.
  template <class T, class Keep>
  JoinHandle<T> spawn(const Executor& ex, Task<T> body, Keep keep) {
    std::uint64_t key = state_->enter();
    auto handle = base::spawn(ex, member<T, Keep>(std::move(body), state_, key, std::move(keep)));
    state_->attach(key, [handle] { handle.abort(); });
    return handle;
  }

  // Aborts every member and every later one.
  void abort_all() { state_->close(); }

  // Members that have not ended yet (aborted ones count until they have
  // unwound).
  std::size_t size() const { return state_->size(); }

 private:
  struct State {
    std::uint64_t enter() {
      std::lock_guard lock(mu);
      std::uint64_t key = ++next_key;
      members.emplace(key, nullptr);
      return key;
    }
    // A member that ended before it was attached has left the map already.
    void attach(std::uint64_t key, std::function<void()> abort) {
      std::unique_lock lock(mu);
      auto it = members.find(key);
      if (it == members.end()) return;
      if (closed) {
        members.erase(it);
        lock.unlock();
        abort();
        return;
      }
      it->second = std::move(abort);
    }
    void leave(std::uint64_t key) {
      std::lock_guard lock(mu);
      members.erase(key);
    }
    void close() {
      std::vector<std::function<void()>> aborts;
      {
        std::lock_guard lock(mu);
        closed = true;
        for (const auto& [key, abort] : members) {
          if (abort) aborts.push_back(abort);
        }
      }
      for (auto& abort : aborts) abort();
    }
    std::size_t size() const {
      std::lock_guard lock(mu);
      return members.size();
    }

    mutable std::mutex mu;
    std::map<std::uint64_t, std::function<void()>> members;
    std::uint64_t next_key = 0;
    bool closed = false;
  };

  // Leaves the group when the member's frame goes, however it ends.
  struct Leave {
    Leave(std::shared_ptr<State> s, std::uint64_t k) : state(std::move(s)), key(k) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { state->leave(key); }
    std::shared_ptr<State> state;
    std::uint64_t key;
  };

  struct Nothing {};

  template <class T, class Keep>
  static Task<T> member(Task<T> body, std::shared_ptr<State> state, std::uint64_t key, Keep keep) {
    Leave leave(std::move(state), key);
    [[maybe_unused]] Keep held = std::move(keep);
    co_return co_await std::move(body);
  }

  std::shared_ptr<State> state_;
};

}  // namespace zelmio::base
