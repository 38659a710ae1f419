#pragma once
// What the daemon holds, looked at in /proc every so often on a thread of its own, process by
// process: a daemon killed and started again is a new process with figures of its own, and each
// is compared only with itself.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel::test::soak {

struct ProcessFigures {
  int threads = 0;
  int fds = 0;
  long rssKiB = 0;
  int servers = 0;  // threads named "serve-...": its command servers
};

// Figures of `pid` now; all zero once it is gone.
ProcessFigures LookAt(pid_t pid);

// One daemon process from its first look to its last.
struct ProcessLife {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point firstSeen;
  // Its figures once it serves: the first look at least the settling time after its first one
  // at which it runs every command server it is expected to (none: it never got there, and
  // nothing of it is judged).
  std::optional<ProcessFigures> start;
  ProcessFigures most;  // each figure's largest from `start` on
  ProcessFigures last;  // its last look (at its end, for one that ended)
};

// Follows the process `pid()` names at each look (it may change when the daemon is restarted;
// -1: none now).
class ProcessSampler {
 public:
  ProcessSampler(std::function<pid_t()> pid, std::chrono::milliseconds interval,
                 std::chrono::milliseconds settle, int servers);
  ~ProcessSampler() { Stop(); }
  void Stop();
  ProcessFigures Latest() const;
  ProcessFigures Max() const;  // each figure's largest over every process
  std::vector<ProcessLife> Lives() const;

 private:
  void note(pid_t pid, const ProcessFigures& figures);

  const std::function<pid_t()> pid_;
  const std::chrono::milliseconds settle_;
  const int servers_;
  mutable std::mutex mutex_;
  ProcessFigures latest_, max_;
  std::vector<ProcessLife> lives_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::test::soak
