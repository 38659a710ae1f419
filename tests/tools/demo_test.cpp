// scripts/demo against the built tree: its own checks pass, and it leaves nothing running or on
// disk, also when interrupted with Ctrl-C halfway.

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Processes whose environment holds QUORVEL_DEMO_DIR=<dir>: everything the demo started.
std::vector<pid_t> processesOf(const std::filesystem::path& dir) {
  const std::string marker = "QUORVEL_DEMO_DIR=" + dir.string();
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string environment =
        ReadFile(std::filesystem::path("/proc") / entry->d_name / "environ");
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = environment.find('\0', at);
      if (environment.compare(at, end == std::string::npos ? std::string::npos : end - at,
                              marker) == 0) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// "pid: command line" of each, for failure messages.
std::string describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) {
    std::string command = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    text += std::to_string(pid) + ": " + command + "\n";
  }
  return text;
}

// What is left of a directory, for failure messages.
std::string listing(const std::filesystem::path& dir) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    text += entry.path().string() + "\n";
  }
  return text;
}

class Demo : public ::testing::Test {
 protected:
  void start() {
    Command command;
    command.argv = {DEMO_SCRIPT, "--ci", "--build-dir", BUILD_DIR, "--work-dir", work_.string()};
    command.log = dir_.Path() / "demo.out";
    demo_ = std::make_unique<Child>(std::move(command));  // in its own group, as a shell starts it
  }

  void expectNothingLeft() const {
    EXPECT_FALSE(std::filesystem::exists(work_)) << listing(work_);
    const auto left = processesOf(work_);
    EXPECT_TRUE(left.empty()) << describe(left);
  }

  std::string output() const { return ReadFile(dir_.Path() / "demo.out"); }

  bool waitForOutput(const std::string& needle, std::chrono::seconds timeout) const {
    return demo_->WaitForLog(needle, timeout);
  }

  std::optional<int> waitExit(std::chrono::seconds timeout) { return demo_->WaitExit(timeout); }

  TempDir dir_;
  std::filesystem::path work_ = dir_.Path() / "work";
  std::unique_ptr<Child> demo_;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(Demo, RunsThroughItsChecksAndLeavesNothingBehind) {
  start();
  const auto status = waitExit(150s);
  ASSERT_TRUE(status) << "still running after 150 s:\n" << output();
  EXPECT_EQ(*status, 0) << output();
  EXPECT_NE(output().find("reply $'v.2.0.0\\n' (exit 0)"), std::string::npos) << output();
  expectNothingLeft();
}

TEST_F(Demo, CtrlCHalfwayStopsEverythingItStarted) {
  start();
  // The broker, the back end, the emulator and the daemon are all running by now.
  ASSERT_TRUE(waitForOutput("authorization_pending", 120s)) << output();
  EXPECT_GE(processesOf(work_).size(), 4u);
  demo_->SignalGroup(SIGINT);
  const auto status = waitExit(60s);
  ASSERT_TRUE(status) << "still running 60 s after SIGINT:\n" << output();
  EXPECT_EQ(*status, 130) << output();
  EXPECT_NE(output().find("interrupted"), std::string::npos);
  expectNothingLeft();
}

}  // namespace
}  // namespace quorvel::test
