#pragma once
// The interrupt signal: blocked in every thread and taken by one watcher thread, which logs
// "Close uevent monitoring..." and ends the process with status 0. Other signals keep their
// default effect.

#include "common/thread.hpp"

namespace quorvel::agent {

// Blocks SIGINT in the calling thread; call it before any thread starts so that every thread
// inherits the mask and the signal stays pending for the watcher.
void blockInterrupt();

// Starts the watcher thread ("signals"). It waits in sigwait(), which a stop request does not
// end: hold it for the life of the process.
[[nodiscard]] Thread startSignalWatcher();

}  // namespace quorvel::agent
