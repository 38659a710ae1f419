#pragma once
// quorvelctl allow as a child process, with a udevadm stand-in that records its calls: udev does
// not run where the tests run (a container, CI), and a real reload would reach the host's devices.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {

using CtlRun = Finished;

// Runs QUORVELCTL_BINARY with `args` and PATH set to `path` (nothing else of PATH).
inline CtlRun RunCtl(const TempDir&, const std::vector<std::string>& args,
                     const std::string& path) {
  Command command;
  command.argv = {QUORVELCTL_BINARY};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env["PATH"] = path;
  return RunToEnd(std::move(command), 60s);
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
