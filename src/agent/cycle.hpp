#pragma once
// The supervision cycle: one run of checkState and how it ended. The cycle decides nothing
// about the process: the main loop turns its end into an exit status (exitStatus).

#include <optional>

#include "agent/state.hpp"
#include "agent/timing.hpp"
#include "common/error.hpp"

namespace quorvel::agent {

// How one supervision cycle ended.
enum class CycleEnd {
  Serving,           // enrolled and connected: the box queue and the peripherals' were checked
                     // (also while the back end is unhealthy)
  AwaitingApproval,  // the back end asked the box to wait for its approval; polled next cycle
  Retry,             // a step failed; the next cycle tries it again
  BackEndUnhealthy,  // the health check failed before the box was enrolled: it ends with 42
  ConfigUnusable,    // the configuration just stored could not be loaded: the daemon ends with 1
};

// The cycle's end that an error of a step calls for, by its code: ErrorCode::Unhealthy,
// ConfigLoad and Pending have their own; any other is a retry.
CycleEnd endFor(const Error& error);

// The exit status that ends the daemon after `end`; none when the main loop goes on.
std::optional<int> exitStatus(CycleEnd end);

// The box holds what it needs to serve without the back end (its token and connection string):
// a failed health check no longer ends it, the queues stay served and what needs the back end
// waits for it.
bool servesThroughOutage(const config::Config& config);

// One supervision cycle: registers known peripherals, checks the back end's health, moves
// enrolment one step further, connects to the broker and keeps the box queue and every
// peripheral's queue served. Logs what each step met; ends the process never.
[[nodiscard]] CycleEnd checkState(ProcessState& state, const Timing& timing);

}  // namespace quorvel::agent
