#pragma once
// The daemon's fixed intervals. Only the end-to-end tests shorten them, through environment
// variables that exist for that purpose alone:
//   QUORVEL_TEST_CYCLE_MS    supervision cycle and status-reset loop (default 15000)
//   QUORVEL_TEST_POLL_MS     USB poll (default 5000)
//   QUORVEL_TEST_REPAIR_MS   broker repairs (default 5000); the longest pause between two
//                            redials is 12 of them (default 60000)
//   QUORVEL_TEST_START_SPREAD_MS  the longest wait before the first supervision cycle
//                            (default one cycle); the start-up bench sets 1 to time the
//                            start-up itself
//   QUORVEL_TEST_STUCK_MS    how long a step may take before the watchdog stops (default 120000)
//   QUORVEL_TEST_WRITE_TIMEOUT_MS  a USB write's time-out (default the USB layer's, 30000): a
//                            test that holds a print in a hung printer while it sets up a
//                            broker fault must not see the print end by itself first
//   QUORVEL_TEST_FOLD_MS     the window in which identical command failures and a printer's
//                            changes of readiness are folded into one line (default 60000)
// They are read from the process environment only, never from ".env" or "quorvel.conf". Never
// set them on a box.

#include <chrono>

#include "config/config.hpp"

namespace quorvel::agent {

struct Timing {
  std::chrono::milliseconds cycle{15000};
  std::chrono::milliseconds statusReset{15000};
  // The least time between two status updates of one peripheral: one cycle, at most 15 s (a
  // test's long pause between cycles does not hold back an unplug just after a plug).
  std::chrono::milliseconds statusUpdate{15000};
  std::chrono::milliseconds startSpread{15000};
  std::chrono::milliseconds poll{5000};
  std::chrono::milliseconds repair{5000};
  std::chrono::milliseconds redialCeiling{60000};
  // The watchdog stops pinging when the supervision cycle made no step, or the broker link's
  // thread did not come back from one call, for this long. Above the longest healthy wait
  // between two steps: the 15 s pause between cycles plus one step of three calls that each run
  // to the 30 s HTTP bound (a peripheral's health check, registration and update).
  std::chrono::milliseconds stuck{120000};
  std::chrono::milliseconds write{0};  // 0: the USB layer's own
  std::chrono::milliseconds fold{60000};
};

Timing timingFromEnvironment(const config::Environment& environment);

// How long the first supervision cycle waits after start: `draw` (uniform in [0, 1)) of
// `spread` (one cycle). Boxes that start together, as after a power cut across a chain's shops,
// reach the back end spread over the interval instead of in one second.
std::chrono::milliseconds firstCycleDelay(std::chrono::milliseconds spread, double draw);

}  // namespace quorvel::agent
