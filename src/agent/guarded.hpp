#pragma once
// A value and the lock that guards it, joined so that the one cannot be had without the other.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorvel::agent {

// A value reachable only with its lock held: With() takes the lock for the one call that reads or
// changes it and gives the call's result by value, so no code can touch the value unlocked (the
// compiler sees to it; a call must not hand out a pointer into it). A change made through
// Change() wakes the callers of WaitUntil().
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <typename F>
  auto With(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  auto With(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  // With(), then wakes every WaitUntil().
  template <typename F>
  void Change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      std::forward<F>(f)(value_);
    }
    changed_.notify_all();
  }
  // Waits until `ready(value)` holds or `deadline` passed, then runs `f` under the same lock.
  template <typename Ready, typename F>
  auto WaitUntil(std::chrono::steady_clock::time_point deadline, Ready&& ready, F&& f) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return ready(std::as_const(value_)); });
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  std::condition_variable changed_;
  T value_;
};

}  // namespace quorvel::agent
