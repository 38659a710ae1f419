#pragma once
// What /proc tells about a running child of the bench (the daemon, usbemu).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace quorvel::bench {

using namespace std::chrono_literals;

// Programs are started with the tests' Child: in a process group of their own, output appended
// to a log, killed (the whole group) when the object goes and they still run.
using test::Child;

inline test::Command CommandIn(std::vector<std::string> argv, const std::filesystem::path& cwd,
                               const std::filesystem::path& log) {
  test::Command command;
  command.argv = std::move(argv);
  command.cwd = cwd;
  command.log = log;
  return command;
}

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
