#include "reliability_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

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

namespace {

Command daemonCommand(const std::filesystem::path& dir, const std::filesystem::path& log,
                      int cycleMs) {
  Command command;
  command.argv = {QUORVEL_BINARY, "-v"};
  command.cwd = dir;
  command.log = log;
  // The daemon takes these from its process environment only.
  command.unset = {"QUORVEL_TEST_*"};
  command.env = {{"QUORVEL_TEST_CYCLE_MS", std::to_string(cycleMs)},
                 {"QUORVEL_TEST_POLL_MS", "250"},
                 {"QUORVEL_TEST_REPAIR_MS", "500"}};
  return command;
}

}  // namespace

DaemonProcess::DaemonProcess(const std::filesystem::path& dir, const std::filesystem::path& log,
                             int cycleMs)
    : log_(log), child_(daemonCommand(dir, log, cycleMs)) {}

DaemonProcess::~DaemonProcess() {
  child_.Kill();
  EXPECT_EQ(SanitizerReports(ReadFile(log_)), "") << log_;
}

std::string DaemonEnv(const std::string& url) {
  return "QUORVEL_CORE_API_URL=" + url + "\n";
}

}  // namespace quorvel::test
