/*
 * Blocks SIGINT and lets one dedicated thread take it with sigwait(), so the log line and the exit
 * run as ordinary code rather than inside a signal handler.
 */
#include "agent/signal_watcher.hpp"

#include <pthread.h>
#include <signal.h>

#include "agent/process.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {
namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockInterrupt() {
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Thread startSignalWatcher() {
  return Thread("signals", [](std::stop_token) {
    const sigset_t set = interruptSet();
    int signal = 0;
    // An error from sigwait() only starts another wait.
    while (sigwait(&set, &signal) != 0 || signal != SIGINT) {
    }
    logger::Print("Close uevent monitoring...");
    exitProcess(0);
  });
}

}  // namespace quorvel::agent
