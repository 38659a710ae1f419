#pragma once
// Process-level helpers of the daemon: ending it, and the text naming the build's platform.

#include <chrono>
#include <functional>
#include <string>

namespace quorvel::agent {

// Ends the process with `status`, from any thread. The exit drain (below) runs first, for at
// most its bound; then the process ends at once: no destructors or exit handlers run while
// other activities are still working. Log records are already written. Only the first call
// ends the process: a later one, from another thread, waits for it.
[[noreturn]] void exitProcess(int status);

// What exitProcess finishes before the end: the broker connection's drain (a running command
// completes, its reply and acknowledgement go out). `bound` limits the wait.
void setExitDrain(std::function<void()> drain, std::chrono::milliseconds bound);

// "<os> <arch>(<bits>)" for this build, with Go's architecture names: "linux arm(32)",
// "linux arm64(64)", "linux amd64(64)".
std::string platformText();

}  // namespace quorvel::agent
