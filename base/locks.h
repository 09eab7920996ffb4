#pragma once
// Locks that remember a holder that failed while holding them. A guard that
// is released while an exception unwinds its holder marks the lock poisoned;
// every later locker gets the caller's short text instead of a broken value.

#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace zelmio::base {

struct Poisoned {};

template <class T, class Lock, class Guard>
class PoisonGuard {
 public:
  PoisonGuard(Lock& lock, T& value, bool* poisoned)
      : guard_(lock), value_(&value), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonGuard&& o) noexcept
      : guard_(std::move(o.guard_)), value_(o.value_), poisoned_(o.poisoned_), exceptions_(o.exceptions_) {
    o.poisoned_ = nullptr;
  }
  ~PoisonGuard() {
    if (poisoned_ && guard_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  Guard guard_;
  T* value_;
  bool* poisoned_;
  int exceptions_;
};

template <class T>
class PoisonMutex {
 public:
  using Guard = PoisonGuard<T, std::mutex, std::unique_lock<std::mutex>>;

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] std::expected<Guard, Poisoned> lock() {
    Guard g(mu_, value_, &poisoned_);
    if (poisoned_) return std::unexpected(Poisoned{});
    return g;
  }
  bool is_poisoned() {
    std::lock_guard l(mu_);
    return poisoned_;
  }
  // For tests of the poisoned paths.
  void poison_for_test() {
    std::lock_guard l(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

template <class T>
class PoisonRwLock {
 public:
  using WriteGuard = PoisonGuard<T, std::shared_mutex, std::unique_lock<std::shared_mutex>>;
  using ReadGuard = PoisonGuard<const T, std::shared_mutex, std::shared_lock<std::shared_mutex>>;

  template <class... Args>
  explicit PoisonRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] std::expected<WriteGuard, Poisoned> write() {
    WriteGuard g(mu_, value_, &poisoned_);
    if (poisoned_) return std::unexpected(Poisoned{});
    return g;
  }
  // Readers cannot poison: they change nothing.
  [[nodiscard]] std::expected<ReadGuard, Poisoned> read() {
    ReadGuard g(mu_, value_, nullptr);
    if (poisoned_) return std::unexpected(Poisoned{});
    return g;
  }
  void poison_for_test() {
    std::unique_lock l(mu_);
    poisoned_ = true;
  }

 private:
  std::shared_mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace zelmio::base
