#include "agent/timing.hpp"

#include <charconv>
#include <string>

namespace quorvel::agent {
namespace {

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

Timing TimingFromEnvironment(const config::Environment& environment) {
  Timing timing;
  override(environment, "QUORVEL_TEST_CYCLE_MS", timing.cycle);
  timing.statusReset = timing.cycle;
  override(environment, "QUORVEL_TEST_POLL_MS", timing.poll);
  override(environment, "QUORVEL_TEST_REPAIR_MS", timing.repair);
  override(environment, "QUORVEL_TEST_STUCK_MS", timing.stuck);
  override(environment, "QUORVEL_TEST_WRITE_TIMEOUT_MS", timing.write);
  return timing;
}

}  // namespace quorvel::agent
