#pragma once
// quorvelctl allow as a child process, with a udevadm stand-in that records its calls: udev does
// not run where the tests run (a container, CI), and a real reload would reach the host's devices.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvel::test {

struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs QUORVELCTL_BINARY with `args` and PATH set to `path` (nothing else of PATH).
inline CtlRun RunCtl(const TempDir& dir, const std::vector<std::string>& args,
                     const std::string& path) {
  static int serial = 0;
  const std::string base = (dir.Path() / ("ctl" + std::to_string(++serial))).string();
  std::vector<std::string> argv{QUORVELCTL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> pointers;
    for (auto& arg : argv)
      pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    if (!std::freopen((base + ".out").c_str(), "w", stdout) ||
        !std::freopen((base + ".err").c_str(), "w", stderr)) {
      ::_exit(126);
    }
    ::setenv("PATH", path.c_str(), 1);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  CtlRun run;
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  auto read = [](const std::string& file) {
    std::ifstream in(file);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  run.out = read(base + ".out");
  run.err = read(base + ".err");
  return run;
}

// A directory holding a udevadm that appends its arguments, one call a line, to udevadm.log
// beside it, and fails the calls whose first argument is `failing`.
inline std::filesystem::path UdevadmStandIn(const TempDir& dir, const std::string& failing = "") {
  const auto bin = dir.Path() / "bin";
  std::filesystem::create_directories(bin);
  const auto script = bin / "udevadm";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >>'" << (dir.Path() / "udevadm.log").string()
                        << "'\n[ \"$1\" != '" << failing << "' ]\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return bin;
}

}  // namespace quorvel::test
