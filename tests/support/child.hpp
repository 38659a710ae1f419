#pragma once
// The one way tests and the bench start programs: fork and exec with everything the child needs
// built beforehand (the test process has threads, so the child calls only async-signal-safe
// functions), output in a file that the test can read while the program runs, and a bounded
// wait for its end. A Child still running when the object goes is killed and reaped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

using namespace std::chrono_literals;

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::filesystem::path cwd;      // empty: this process's
  // Set over the environment of this process (or over nothing when `inheritEnv` is false).
  std::map<std::string, std::string> env;
  // Names taken out of the inherited environment; one ending in '*' takes out all with that
  // prefix.
  std::vector<std::string> unset;
  bool inheritEnv = true;
  // Standard output and error are appended here; empty: a temporary file of the Child's own.
  std::filesystem::path log;
  std::filesystem::path errLog;  // standard error apart, when set
  std::filesystem::path input;   // standard input; empty: /dev/null
  // A process group of its own, as a shell gives a job: Kill and SignalGroup reach everything
  // the program started.
  bool ownGroup = true;
  // Removes `cwd` once the child is in it: a program started in a directory that is gone.
  bool removeCwd = false;
  int uid = -1;  // when set, the child drops to this user and group before the exec
};

class Child {
 public:
  explicit Child(Command command);  // the test fails when the fork fails
  ~Child();                         // SIGKILL to what still runs (its whole group), then reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  const std::filesystem::path& LogPath() const { return log_; }
  std::string Log() const;
  std::size_t CountInLog(const std::string& needle) const;
  // Waits until the log holds `needle` at least `count` times.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = 20s,
                  std::size_t count = 1) const;

  // Sends `signal` to the program alone, or to its whole group; false once it has been reaped.
  // Safe from another thread than the one that waits.
  bool Signal(int signal) const;
  bool SignalGroup(int signal) const;

  // The exit status (128 + signal when a signal ended it), or nullopt while it runs.
  std::optional<int> Poll();
  // The exit status, or nullopt when it still runs after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Sends `signal` and waits for the end; the exit status, or nullopt after `timeout`.
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = 10s);
  // SIGKILL (to the group when it has one) and reaps: a power cut.
  void Kill();
  bool Running() { return !Poll(); }

 private:
  static constexpr int kRunning = -1;

  pid_t pid_ = -1;
  bool ownGroup_ = true;
  bool ownLog_ = false;
  std::filesystem::path log_;
  std::atomic<int> status_{kRunning};
};

struct Finished {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs `command` to its end with standard output and error captured apart (its `log` and
// `errLog` are ignored). Killed after `timeout`, and the test fails.
Finished RunToEnd(Command command, std::chrono::milliseconds timeout = 30s);

}  // namespace quorvel::test
