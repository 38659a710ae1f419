#pragma once
// The status-reset loop: while no peripheral is attached, the back end hears that none of the
// box's peripherals is available.

#include "agent/state.hpp"
#include "agent/timing.hpp"

namespace quorvel::agent {

// Every `timing.statusReset`, once the box has its uid and token and while no peripheral is
// attached, marks all of the box's peripherals unavailable at the back end. Never returns.
[[noreturn]] void statusResetLoop(ProcessState& state, const Timing& timing);

}  // namespace quorvel::agent
