#pragma once
// What the daemon holds, looked at in /proc every so often on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::test::soak {

struct ProcessFigures {
  int threads = 0;
  int fds = 0;
  long rssKiB = 0;
};

// Figures of `pid` now; all zero once it is gone.
ProcessFigures LookAt(pid_t pid);

// Follows the process `pid()` names at each look (it may change when the daemon is restarted;
// -1: none now).
class ProcessSampler {
 public:
  ProcessSampler(std::function<pid_t()> pid, std::chrono::milliseconds interval);
  ~ProcessSampler() { Stop(); }
  void Stop();
  ProcessFigures Latest() const;
  ProcessFigures Max() const;  // each figure's largest

 private:
  const std::function<pid_t()> pid_;
  mutable std::mutex mutex_;
  ProcessFigures latest_, max_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::test::soak
