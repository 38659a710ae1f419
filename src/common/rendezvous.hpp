#pragma once
// An unbuffered hand-off between threads: Send waits until a receiver has taken the value.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

template <typename T>
class Rendezvous {
 public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Blocks until a receiver took the value. False when the queue was closed first.
  bool Send(T value) {
    std::unique_lock lock(mutex_);
    senderCv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const unsigned long ticket = ++sent_;
    receiverCv_.notify_one();
    senderCv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // closed before anyone took it
    return false;
  }

  // Blocks until a value arrives; nullopt once closed.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    receiverCv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    return takeLocked();
  }

  // Waits at most `timeout`; nullopt on time-out or when closed.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    receiverCv_.wait_for(lock, timeout, [&] { return closed_ || slot_.has_value(); });
    return takeLocked();
  }

  // Wakes every waiter; later sends fail and receives return nullopt.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    receiverCv_.notify_all();
    senderCv_.notify_all();
  }

 private:
  std::optional<T> takeLocked() {
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    senderCv_.notify_all();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable senderCv_;
  std::condition_variable receiverCv_;
  std::optional<T> slot_;
  unsigned long sent_ = 0;
  unsigned long taken_ = 0;
  bool closed_ = false;
};

}  // namespace quorvel
