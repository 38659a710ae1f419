#pragma once
// A named thread with one owner: every thread of the daemon is one of these, held by the object
// whose work it does. The body gets a stop token; the owner asks it to stop and joins it with
// Stop, or by letting it go. A body that sleeps on something other than the token (a socket, a
// queue, libusb) wakes itself with a std::stop_callback, or its owner wakes it before Stop.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace quorvel {

class Thread {
 public:
  Thread() = default;
  // Starts `body` on a thread named `name` (the kernel keeps its first 15 characters).
  Thread(std::string name, std::function<void(std::stop_token)> body)
      : thread_([name = std::move(name), body = std::move(body)](std::stop_token stop) {
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          body(std::move(stop));
        }) {}
  // Stops the thread; one that goes on its own thread (its owner ended there) is let run out.
  ~Thread() {
    Stop();
    if (thread_.joinable()) thread_.detach();
  }
  Thread(Thread&&) noexcept = default;
  // Stops and joins the thread held before.
  Thread& operator=(Thread&& other) noexcept {
    Stop();
    thread_ = std::move(other.thread_);
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Asks the body to stop, then waits for it to end; from the thread itself, only asks.
  void Stop() {
    thread_.request_stop();
    Join();
  }
  // Waits for the body to end (it ends by itself); from the thread itself, nothing.
  void Join() {
    if (thread_.joinable() && !Current()) thread_.join();
  }
  // The caller runs on this thread. Like Id, for the owner (Stop and Join change the id).
  bool Current() const { return thread_.get_id() == std::this_thread::get_id(); }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::jthread thread_;
};

// Sleeps for `duration`, or less when `stop` is asked for; false when it was.
template <typename Rep, typename Period>
bool SleepFor(const std::stop_token& stop, std::chrono::duration<Rep, Period> duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [&] { return stop.stop_requested(); });
}

}  // namespace quorvel
