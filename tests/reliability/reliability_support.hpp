#pragma once
// Helpers of the reliability tests: the daemon as a plain child process (no USB emulator), waits,
// and the facts the crash tests look at.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"

namespace quorvel::test {

using namespace std::chrono_literals;

// `rounds`, or the value of QUORVEL_RELIABILITY_ROUNDS when set; a quarter of it under a
// sanitizer, where every process start costs several times as much.
int Scaled(int rounds);

// Permission bits of a file.
unsigned ModeOf(const std::filesystem::path& path);

// The names of the configuration writer's temporary files in `dir` (".quorvel.conf.*").
std::vector<std::string> TemporaryFiles(const std::filesystem::path& dir);

// The lines of a daemon's log that a sanitizer wrote (empty when there are none): the daemon
// ends with _Exit, so a report in it would otherwise go unnoticed.
std::string SanitizerReports(const std::string& log);

// `quorvel -v` started in `dir`, its output appended to `log`, with the test-only short
// intervals (a supervision cycle of `cycleMs`) in its process environment. Killed (SIGKILL) when
// the object goes and it is still running; the test then fails when a sanitizer reported into
// the log.
class DaemonProcess {
 public:
  DaemonProcess(const std::filesystem::path& dir, const std::filesystem::path& log,
                int cycleMs = 300);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // SIGKILL and wait.
  void Kill() { child_.Kill(); }
  // The exit status (128 + signal when killed), or nullopt while running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    return child_.WaitExit(timeout);
  }
  bool Running() { return child_.Running(); }

 private:
  std::filesystem::path log_;
  Child child_;
};

// The daemon's ".env" for a back end at `url`.
std::string DaemonEnv(const std::string& url);

}  // namespace quorvel::test
