#pragma once
// The status sync: tells the back end what differs between the box's peripherals and what it
// acknowledged (the status ledger, agent/status_ledger.hpp), on a thread of its own, so that no
// USB report and no supervision cycle waits on a status update.

#include <chrono>

#include "agent/state.hpp"
#include "agent/timing.hpp"

namespace quorvel::agent {

// One pass: notes the box's truth in the ledger (the peripheral list, the printers' condition,
// the stored keys) and, while the last health check passed, sends each update due, at most one
// per peripheral per `interval`; while it failed, what differs is held. Gives when the next
// update falls due.
std::chrono::steady_clock::time_point syncStatuses(ProcessState& state,
                                                   std::chrono::milliseconds interval);

// Runs a pass when woken (ProcessState::WakeStatusSync: a USB report served, a health check,
// a list from the back end) or when an update falls due, at the latest every `timing.statusUpdate`,
// the least time between two updates of one peripheral. Never returns.
[[noreturn]] void statusSyncLoop(ProcessState& state, const Timing& timing);

}  // namespace quorvel::agent
