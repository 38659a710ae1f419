#pragma once
// The daemon's fixed intervals. Only the end-to-end tests shorten them, through environment
// variables that exist for that purpose alone:
//   QUORVEL_TEST_CYCLE_MS    supervision cycle and status-reset loop (default 15000)
//   QUORVEL_TEST_POLL_MS     USB poll (default 5000)
//   QUORVEL_TEST_REPAIR_MS   broker repairs (default 5000)
// They are read from the process environment only, never from ".env" or "quorvel.conf". Never
// set them on a box.

#include <chrono>

#include "config/config.hpp"

namespace quorvel::agent {

struct Timing {
  std::chrono::milliseconds cycle{15000};
  std::chrono::milliseconds statusReset{15000};
  std::chrono::milliseconds poll{5000};
  std::chrono::milliseconds repair{5000};
};

Timing TimingFromEnvironment(const config::Environment& environment);

}  // namespace quorvel::agent
