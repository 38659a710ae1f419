/*
 * Builds the daemon's intervals from the defaults in `Timing` and the environment's overrides, and
 * scales a draw to the first cycle's wait. Values derived from another are set just after it, so
 * the order of the statements matters.
 */
#include "agent/timing.hpp"

#include <algorithm>

#include <charconv>
#include <string>

namespace quorvel::agent {
namespace {

// Changes `value` only when the whole text is a positive decimal number in range: "250" gives 250
// ms, while "250ms", "+250", "0" and an empty text leave it as it was.
void override(const config::Environment& environment, const char* name,
              std::chrono::milliseconds& value) {
  auto it = environment.find(name);
  if (it == environment.end()) return;
  long ms = 0;
  const std::string& text = it->second;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error == std::errc() && end == text.data() + text.size() && ms > 0) {
    value = std::chrono::milliseconds(ms);
  }
}

}  // namespace

Timing timingFromEnvironment(const config::Environment& environment) {
  Timing timing;
  override(environment, "QUORVEL_TEST_CYCLE_MS", timing.cycle);
  timing.statusReset = timing.cycle;
  timing.statusUpdate = std::min(timing.cycle, timing.statusUpdate);
  timing.startSpread = timing.cycle;
  // Comes after the line that copies the cycle, which would otherwise overwrite it.
  override(environment, "QUORVEL_TEST_START_SPREAD_MS", timing.startSpread);
  override(environment, "QUORVEL_TEST_POLL_MS", timing.poll);
  override(environment, "QUORVEL_TEST_REPAIR_MS", timing.repair);
  // A repair of 100 ms gives a ceiling of 1200 ms.
  timing.redialCeiling = timing.repair * 12;
  override(environment, "QUORVEL_TEST_STUCK_MS", timing.stuck);
  override(environment, "QUORVEL_TEST_WRITE_TIMEOUT_MS", timing.write);
  override(environment, "QUORVEL_TEST_FOLD_MS", timing.fold);
  return timing;
}

std::chrono::milliseconds firstCycleDelay(std::chrono::milliseconds spread, double draw) {
  if (!(draw > 0.0)) return std::chrono::milliseconds(0);  // also NaN
  // Keeps the wait below the spread: 15000 ms gives at most 14985.
  if (draw >= 1.0) draw = 0.999;
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(draw * static_cast<double>(spread.count())));
}

}  // namespace quorvel::agent
