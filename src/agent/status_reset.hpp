#pragma once
// The status-reset loop: reads what the back end holds for each of the box's peripherals, so
// that one it lists and the box does not have (unplugged while the daemon was away, or made
// there) is set unavailable by the status sync as any other difference is.

#include "agent/state.hpp"
#include "agent/timing.hpp"

namespace quorvel::agent {

// Once the box has its uid and token and while the last health check passed, lists the box's
// peripherals at the back end and notes what it holds in the status ledger
// (ProcessState::Statuses), then wakes the status sync: at the first look after a start or a
// heal, then every `timing.statusReset` while no peripheral is attached, and every 20 of them
// otherwise. A failed list is logged and asked again at the next look. Never returns.
[[noreturn]] void statusResetLoop(ProcessState& state, const Timing& timing);

}  // namespace quorvel::agent
