/*
 * Runs a program as a child process with its output in log files, and collects its exit status.
 * The constructor prepares strings and pointers, forks, and lets the child redirect, change
 * directory and user, then exec. Poll reaps the child and stores the result in status_; waiting,
 * stopping and killing build on it, so the process is reaped once. RunToEnd wraps a Child for
 * programs that should finish within a limit.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quorvel::test {
namespace {

// A pattern ending in '*' matches by prefix: "LC_*" covers "LC_ALL" but not "LC". Others must
// equal the whole name, and a lone "*" matches each name.
bool unsetByName(const std::vector<std::string>& unset, const std::string& name) {
  for (const auto& pattern : unset) {
    if (!pattern.empty() && pattern.back() == '*') {
      if (name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) return true;
    } else if (name == pattern) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> environmentOf(const Command& command) {
  std::map<std::string, std::string> env;
  if (command.inheritEnv) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string::npos) continue;
      std::string name = text.substr(0, equals);
      if (!unsetByName(command.unset, name)) env.emplace(std::move(name), text.substr(equals + 1));
    }
  }
  // Applied after the inherited variables, so these values win and unset does not affect them.
  for (const auto& [name, value] : command.env)
    env[name] = value;
  std::vector<std::string> text;
  for (const auto& [name, value] : env)
    text.push_back(name + "=" + value);
  return text;
}

int statusOf(int raw) {
  // Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL becomes 137.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Opens `path` onto `target` in the child; false on failure.
bool redirect(const char* path, int flags, int target) {
  const int fd = ::open(path, flags, 0644);
  if (fd < 0) return false;
  // If open already returned the wanted descriptor, closing it would close the target itself.
  if (fd != target) {
    if (::dup2(fd, target) < 0) return false;
    ::close(fd);
  }
  return true;
}

}  // namespace

Child::Child(Command command) : ownGroup_(command.ownGroup), log_(command.log) {
  if (log_.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-child-XXXXXX.log").string();
    // The 4 is the length of ".log", which mkstemps must leave alone behind the X characters it
    // replaces. The file is reopened by path in the child.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd >= 0) ::close(fd);
    log_ = pattern;
    ownLog_ = true;
  }
  // Everything the child touches is built here, before the fork.
  std::vector<std::string> envText = environmentOf(command);
  // Raw pointers into command.argv and envText, which must not change before the exec; a null
  // pointer ends each list.
  std::vector<char*> argv, envp;
  for (auto& arg : command.argv)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : envText)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string logText = log_.string(), errText = command.errLog.string();
  const std::string inText = command.input.empty() ? "/dev/null" : command.input.string();
  const std::string cwdText = command.cwd.string();
  const bool removeCwd = command.removeCwd;
  const int uid = command.uid;
  const bool ownGroup = ownGroup_;
  if (argv.size() < 2) {
    ADD_FAILURE() << "Child: no program given";
    status_ = 127;
    return;
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    if (ownGroup) ::setpgid(0, 0);
    // A signal mask survives fork and exec, so signals blocked in the test process would stay
    // blocked in the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Set-up failures show as exit codes: 126 for redirection or directory, 125 for the user
    // change, 127 for the exec. Append mode keeps output and error text from overwriting each
    // other when they share a log.
    if (!redirect(inText.c_str(), O_RDONLY, STDIN_FILENO) ||
        !redirect(logText.c_str(), O_WRONLY | O_CREAT | O_APPEND, STDOUT_FILENO) ||
        !redirect(errText.empty() ? logText.c_str() : errText.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND, STDERR_FILENO)) {
      ::_exit(126);
    }
    if (!cwdText.empty() && ::chdir(cwdText.c_str()) != 0) ::_exit(126);
    if (removeCwd && ::rmdir(cwdText.c_str()) != 0) ::_exit(126);
    // Groups go before the user id, since an unprivileged user may no longer change them.
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                     ::setuid(static_cast<uid_t>(uid)) != 0)) {
      ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed for " << command.argv[0];
    status_ = 127;
    return;
  }
  // Both sides set the group: whichever runs first, a signal to it finds the group.
  if (ownGroup) ::setpgid(pid_, pid_);
}

Child::~Child() {
  // Poll comes first so that a program that has already ended is just reaped.
  if (pid_ > 0 && !Poll()) Kill();
  // What the program started and left behind in its group goes with it.
  if (pid_ > 0 && ownGroup_) ::kill(-pid_, SIGKILL);
  if (ownLog_) ::unlink(log_.c_str());
}

std::string Child::Log() const {
  return ReadFile(log_);
}

std::size_t Child::CountInLog(const std::string& needle) const {
  const std::string log = Log();
  std::size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

bool Child::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout,
                       std::size_t count) const {
  return Eventually([&] { return CountInLog(needle) >= count; }, timeout);
}

bool Child::Signal(int signal) const {
  // Once the child is reaped its pid may be reused, so no signal is sent after that.
  return pid_ > 0 && status_ == kRunning && ::kill(pid_, signal) == 0;
}

bool Child::SignalGroup(int signal) const {
  return pid_ > 0 && status_ == kRunning && ::kill(ownGroup_ ? -pid_ : pid_, signal) == 0;
}

std::optional<int> Child::Poll() {
  if (status_ == kRunning && pid_ > 0) {
    int raw = 0;
    // WNOHANG makes waitpid return 0 while the program runs, which leaves status_ unchanged.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = statusOf(raw);
  }
  if (status_ == kRunning) return std::nullopt;
  return status_.load();
}

std::optional<int> Child::WaitExit(std::chrono::milliseconds timeout) {
  Eventually([&] { return Poll().has_value(); }, timeout, 5ms);
  return Poll();
}

// A program that has already ended gets no signal. One that outlasts the timeout gives nullopt and
// keeps running.
std::optional<int> Child::Stop(int signal, std::chrono::milliseconds timeout) {
  if (auto status = Poll()) return status;
  Signal(signal);
  return WaitExit(timeout);
}

void Child::Kill() {
  if (pid_ <= 0 || Poll()) return;
  ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  int raw = 0;
  // Blocks until the killed child is reaped, and repeats if a signal interrupts the wait.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = statusOf(raw);
}

Finished RunToEnd(Command command, std::chrono::milliseconds timeout) {
  TempDir dir;
  command.log = dir / "out";
  command.errLog = dir / "err";
  const auto start = std::chrono::steady_clock::now();
  const std::string program = command.argv.empty() ? "" : command.argv[0];
  Finished run;
  {
    // The inner scope destroys the child before its output is read, while the directory holding
    // both logs still exists.
    Child child(std::move(command));
    auto status = child.WaitExit(timeout);
    if (!status) {
      ADD_FAILURE() << program << " still running after " << timeout.count() << " ms";
      child.Kill();
      status = child.Poll();
    }
    run.status = status.value_or(-1);
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.out = dir.ReadFile("out");
  run.err = dir.ReadFile("err");
  return run;
}

}  // namespace quorvel::test
