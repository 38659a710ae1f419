#include "agent/service.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/logger.hpp"

namespace quorvel::agent::service {
namespace {

using Clock = std::chrono::steady_clock;

// Read once: nothing in the daemon changes its environment.
bool enabled() {
  static const bool on = [] {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
  }();
  return on;
}

std::mutex sendMutex;     // one message at a time, so status lines go out in their order
std::string lastStatus;   // under sendMutex
ServiceState lastFacts;   // under sendMutex: the stage last told
int unusableDevices = 0;  // under sendMutex
std::atomic<bool> stoppingNow{false};
std::atomic<Clock::rep> lastCycleStep{Clock::now().time_since_epoch().count()};

void send(const std::string& message) {
  // A failure (systemd gone, socket full) changes nothing for the daemon's work.
  (void)sd_notify(0, message.c_str());
}

// STATUS= for `lastFacts` and `unusableDevices`, when its text changed. Under sendMutex.
void sendStatusLocked() {
  std::string text = withUnusableDevices(statusText(lastFacts), lastFacts.stage, unusableDevices);
  // After STOPPING nothing but the stopping status may show.
  if (text == lastStatus || (stoppingNow.load() && lastFacts.stage != Stage::Stopping)) return;
  send("STATUS=" + text);
  lastStatus = std::move(text);
}

}  // namespace

void ready() {
  if (!enabled()) return;
  std::lock_guard lock(sendMutex);
  send("READY=1");
}

void setStatus(const ServiceState& facts) {
  if (!enabled()) return;
  std::lock_guard lock(sendMutex);
  lastFacts = facts;
  sendStatusLocked();
}

void changeServing(const std::function<void(ServiceState&)>& change) {
  if (!enabled()) return;
  std::lock_guard lock(sendMutex);
  if (lastFacts.stage != Stage::Serving) return;
  change(lastFacts);
  sendStatusLocked();
}

void setUnusableDevices(int count) {
  if (!enabled()) return;
  std::lock_guard lock(sendMutex);
  if (count == unusableDevices) return;
  unusableDevices = count;
  sendStatusLocked();
}

void stopping(int exitStatus) {
  if (!enabled()) return;
  stoppingNow = true;
  const std::string text = statusText({.stage = Stage::Stopping, .exitStatus = exitStatus});
  std::lock_guard lock(sendMutex);
  send("STOPPING=1\nSTATUS=" + text);
  lastStatus = text;
}

void cycleProgress() {
  lastCycleStep = Clock::now().time_since_epoch().count();
}

Thread startWatchdog(ProcessState& state, std::chrono::milliseconds stuckAfter) {
  if (!enabled()) return {};
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return {};
  cycleProgress();  // start-up counts as a step
  const auto interval = std::chrono::microseconds(usec) / 2;
  return Thread("watchdog", [&state, interval, stuckAfter](std::stop_token stop) {
    bool withheld = false;
    do {
      WatchdogFacts facts{.now = Clock::now(),
                          .cycleProgress = Clock::time_point(Clock::duration(lastCycleStep.load())),
                          .link = std::nullopt,
                          .stopping = stoppingNow.load(),
                          .stuckAfter = stuckAfter};
      if (const auto connection = state.MessageQueueConnection()) {
        const auto health = connection->Health();
        facts.link = LinkFacts{.running = health.running, .busySince = health.busySince};
      }
      const std::string veto = watchdogVeto(facts);
      if (veto.empty()) {
        if (withheld) logger::Print("Watchdog: pinging systemd again");
        send("WATCHDOG=1");
      } else if (!withheld) {
        // Once: systemd ends the daemon if this lasts.
        logger::Printf("Watchdog: no longer pinging systemd: %s", veto);
      }
      withheld = !veto.empty();
    } while (SleepFor(stop, interval));
  });
}

}  // namespace quorvel::agent::service
