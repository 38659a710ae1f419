#include "reliability_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::test {

int Scaled(int rounds) {
  if (const char* text = std::getenv("QUORVEL_RELIABILITY_ROUNDS")) return std::atoi(text);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::max(rounds / 4, 1);
#else
  return rounds;
#endif
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> TemporaryFiles(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".quorvel.conf.")) names.push_back(name);
  }
  return names;
}

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SanitizerReports(const std::string& log) {
  std::istringstream lines(log);
  std::string reports;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos) {
      reports += line + "\n";
    }
  }
  return reports;
}

bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

DaemonProcess::DaemonProcess(const std::filesystem::path& dir, const std::filesystem::path& log,
                             int cycleMs)
    : log_(log) {
  const std::string dirText = dir.string(), logText = log.string();
  // Built before the fork: the child only calls async-signal-safe functions. The daemon takes
  // these from its process environment only.
  std::vector<std::string> envText{"QUORVEL_TEST_CYCLE_MS=" + std::to_string(cycleMs),
                                   "QUORVEL_TEST_POLL_MS=250", "QUORVEL_TEST_REPAIR_MS=500"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("QUORVEL_TEST_")) envText.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(logText.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    if (::chdir(dirText.c_str()) != 0) ::_exit(126);
    char* const argv[] = {const_cast<char*>(QUORVEL_BINARY), const_cast<char*>("-v"), nullptr};
    ::execve(QUORVEL_BINARY, argv, envp.data());
    ::_exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !status_) Kill();
  EXPECT_EQ(SanitizerReports(ReadWhole(log_)), "") << log_;
}

void DaemonProcess::Kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  (void)WaitExit(60s);
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string DaemonEnv(const std::string& url) {
  return "QUORVEL_CORE_API_URL=" + url + "\n";
}

}  // namespace quorvel::test
