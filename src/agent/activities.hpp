#pragma once
// What start-up runs once the configuration is loaded: activities on threads of their own
// and the supervision cycle of the main loop.

#include <functional>

#include "agent/cycle.hpp"
#include "agent/state.hpp"
#include "agent/timing.hpp"

namespace quorvel::agent {

using Activity = std::function<void(ProcessState&)>;

struct Activities {
  // Started in this order, after the signal watcher; each runs for the life of the process.
  Activity statusResetLoop;  // thread "status-reset"
  Activity statusSyncLoop;   // thread "status-sync"
  Activity usbEventLoop;     // thread "usb-events"
  Activity statusSnapshot;   // thread "status-snapshot"
  // One supervision cycle; the main loop runs it at once and then every `Timing::cycle`, and
  // ends the daemon when its end calls for it (exitStatus).
  std::function<CycleEnd(ProcessState&)> supervisionCycle;
};

// The daemon's activities.
Activities defaultActivities(const Timing& timing);

}  // namespace quorvel::agent
