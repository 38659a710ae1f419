// The usbemu program: a child command against emulated devices, and the control socket.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "usbemu/control.hpp"

extern char** environ;

namespace quorvel::usbemu {
namespace {

// Paths of the programs, given by CMake.
const std::string kUsbemu = USBEMU_PATH;
const std::string kProbe = USB_PROBE_PATH;

struct Child {
  pid_t pid = -1;
  int stdoutFd = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e)
    envText.push_back(*e);
  for (const auto& e : extraEnv)
    envText.push_back(e);
  std::vector<char*> env;
  for (auto& e : envText)
    env.push_back(e.data());
  env.push_back(nullptr);

  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  child.stdoutFd = pipeFds[0];
  return child;
}

int wait(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.stdoutFd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line.push_back(c);
  return line;
}

TEST(UsbemuProgram, RunsTheCommandAgainstTheDevicesAndGivesItsStatus) {
  Child ok =
      spawn({kUsbemu, "--plug", "receipt-printer", "--", kProbe, "print", "04b8:0202", "6869"});
  EXPECT_EQ(wait(ok), 0);
  Child missing =
      spawn({kUsbemu, "--plug", "cash-drawer", "--", kProbe, "print", "04b8:0202", "68"});
  EXPECT_EQ(wait(missing), 1);
}

TEST(UsbemuProgram, ControlSocketPlugsUnplugsAndReportsWhatDevicesReceived) {
  test::TempDir dir;
  Child emu = spawn({kUsbemu, "--control", dir.Path().string(), "--plug", "receipt-printer"});
  const std::string ready = readLine(emu.stdoutFd);
  ASSERT_EQ(ready.rfind("usbemu: ready ", 0), 0u) << ready;
  const std::string umockdevDir = "UMOCKDEV_DIR=" + ready.substr(14);
  auto probe = [&](const std::string& ids, const std::string& hex) {
    Child c = spawn({kProbe, "print", ids, hex}, {umockdevDir});
    return wait(c);
  };
  auto send = [&](const std::string& line) {
    auto reply = SendControl(dir.Path(), line);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : std::string();
  };

  EXPECT_EQ(send("devices"), "ok 2");
  EXPECT_EQ(probe("04b8:0202", "68656c6c6f"), 0);
  EXPECT_EQ(probe("04b8:0202", "1b40"), 0);
  EXPECT_EQ(send("writes 2"), "ok 2 68656c6c6f 1b40");

  EXPECT_EQ(send("unplug 2"), "ok");
  EXPECT_EQ(send("devices"), "ok");
  EXPECT_EQ(probe("04b8:0202", "00"), 1);
  EXPECT_EQ(send("plug receipt-printer"), "ok 3 1 3");
  EXPECT_EQ(probe("04b8:0202", "0a"), 0);
  EXPECT_EQ(send("writes 3"), "ok 1 0a");

  EXPECT_EQ(send("mode 3 stall"), "ok");
  EXPECT_EQ(probe("04b8:0202", "0a"), 1);
  EXPECT_EQ(send("plug cash-drawer 0a5f:0185 class=2"), "ok 4 1 4");
  EXPECT_EQ(send("status 4 80"), "ok");
  EXPECT_EQ(send("answer 4 83 -"), "ok");
  EXPECT_EQ(send("writes 9").rfind("ok 0", 0), 0u);
  EXPECT_EQ(send("mode 3 sideways").rfind("error ", 0), 0u);
  EXPECT_EQ(send("unplug 2").rfind("error ", 0), 0u);
  EXPECT_EQ(send("frobnicate").rfind("error ", 0), 0u);

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_EQ(wait(emu), 0);
}

}  // namespace
}  // namespace quorvel::usbemu
