#pragma once
// Process-level helpers of the daemon: ending it, and the text naming the build's platform.

#include <string>

namespace quorvel::agent {

// Ends the process at once with `status`, from any thread: no destructors or exit handlers run
// while other activities are still working. Log records are already written.
[[noreturn]] void exitProcess(int status);

// "<os> <arch>(<bits>)" for this build, with Go's architecture names: "linux arm(32)",
// "linux arm64(64)", "linux amd64(64)".
std::string platformText();

}  // namespace quorvel::agent
