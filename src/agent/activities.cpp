#include "agent/activities.hpp"

#include "agent/cycle.hpp"
#include "agent/events.hpp"
#include "agent/status_reset.hpp"
#include "agent/status_snapshot.hpp"
#include "agent/status_sync.hpp"

namespace quorvel::agent {

Activities defaultActivities(const Timing& timing) {
  return {
      .statusResetLoop = [timing](ProcessState& state) { statusResetLoop(state, timing); },
      .statusSyncLoop = [timing](ProcessState& state) { statusSyncLoop(state, timing); },
      .usbEventLoop = [timing](ProcessState& state) { usbEventLoop(state, timing); },
      .statusSnapshot = [](ProcessState& state) { statusSnapshotLoop(state); },
      .supervisionCycle = [timing](ProcessState& state) { return checkState(state, timing); },
  };
}

}  // namespace quorvel::agent
