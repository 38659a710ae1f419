#pragma once
// Child processes of the bench (the daemon, usbemu) and what /proc tells about a running one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

using namespace std::chrono_literals;

// A program started in its own process group with standard output and error appended to
// `log`. Killed (the whole group) when the object goes and it still runs.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& cwd,
        const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  const std::filesystem::path& LogPath() const { return log_; }
  std::string Log() const;
  // Waits until the log holds `needle` at least `count` times.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout,
                  std::size_t count = 1) const;
  // Sends `signal` to the child and waits for its exit status (nullopt after `timeout`).
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = 10s);
  // The exit status once it has ended.
  std::optional<int> Poll();
  // Waits for the end; its exit status.
  int Wait();

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::optional<int> status_;
};

// The first child process of `parent` running `exe` (usbemu's child, the daemon), or -1.
pid_t FindChild(pid_t parent, const std::filesystem::path& exe, std::chrono::milliseconds timeout);

struct ThreadSample {
  std::string name;
  std::uint64_t voluntarySwitches = 0;
  std::uint64_t involuntarySwitches = 0;
  std::uint64_t runNs = 0;  // time on a CPU (schedstat)
};

// One look at a process in /proc.
struct ProcSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t rssKiB = 0, rssAnonKiB = 0, rssFileKiB = 0, hwmKiB = 0;
  std::uint64_t pssKiB = 0;  // shared pages divided among the processes that map them
  int threads = 0;
  int fds = 0;
  double cpuSeconds = 0;  // utime + stime, exited threads included (10 ms ticks)
  std::map<pid_t, ThreadSample> tasks;

  std::uint64_t VoluntarySwitches() const;
  std::uint64_t RunNs() const;
};

std::optional<ProcSample> SampleProcess(pid_t pid);

// Resident KiB per mapped file (anonymous memory under "[anon]"), largest first.
std::vector<std::pair<std::string, std::uint64_t>> ResidentByFile(pid_t pid);

}  // namespace quorvel::bench
