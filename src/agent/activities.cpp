#include "agent/activities.hpp"

#include "agent/cycle.hpp"

namespace quorvel::agent {

Activities DefaultActivities(const Timing& timing) {
  return {
      .statusResetLoop = [timing](ProcessState& state) { statusResetLoop(state, timing); },
      .usbEventLoop = [timing](ProcessState& state) { usbEventLoop(state, timing); },
      .supervisionCycle = [timing](ProcessState& state) { checkState(state, timing); },
  };
}

}  // namespace quorvel::agent
