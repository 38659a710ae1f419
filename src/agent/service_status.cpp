/*
 * Turns snapshots of the daemon's state into text with pure functions that share no state, so they
 * can be called from any thread. The status line takes two steps: statusText picks the wording
 * from the stage and reads only the fields belonging to that stage, then withUnusableDevices
 * appends the device count. watchdogVeto stands apart: its checks run in order and the first that
 * fails supplies the reason.
 */
#include "agent/service_status.hpp"

#include <fmt/format.h>

namespace quorvel::agent {
namespace {

std::string withRetry(std::string text, bool retrying) {
  return retrying ? text + " failed, retrying" : text;
}

// Truncates to whole seconds, for display only: the stuck checks compare full durations, so with a
// 120 s limit a gap of 120.4 s is vetoed yet reads "120 s".
long long seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string statusText(const ServiceState& f) {
  switch (f.stage) {
    case Stage::Starting:
      return "starting";
    case Stage::Registering:
      return withRetry("registering box", f.retrying);
    case Stage::AwaitingApproval:
      if (f.codePrinted) return "awaiting approval (activation code printed)";
      if (!f.receiptPrinter)
        return "awaiting approval (no receipt printer for the activation code)";
      return "awaiting approval (printing the activation code failed, retrying)";
    case Stage::FetchingToken:
      return withRetry("fetching the API token", f.retrying);
    case Stage::ConnectingBroker:
      return f.retrying ? "broker unreachable, retrying" : "connecting to the broker";
    case Stage::Serving: {
      const char* backEnd = f.backEndUnhealthy ? ", back end unhealthy" : "";
      if (!f.brokerConnected) return fmt::format("broker unreachable, retrying{}", backEnd);
      // The first missing link decides the line, so peripheral and printer counts appear only once
      // the box queue is served.
      if (!f.boxQueueServed) {
        return fmt::format("broker connected, box queue not served yet, retrying{}", backEnd);
      }
      std::string printers;
      if (f.printersNotReady > 0) {
        printers = fmt::format(", {} printer{} cannot print", f.printersNotReady,
                               f.printersNotReady == 1 ? "" : "s");
      }
      return fmt::format("serving: box queue + {} peripheral{}{}{}", f.peripheralsServed,
                         f.peripheralsServed == 1 ? "" : "s", printers, backEnd);
    }
    case Stage::BackEndUnhealthy:
      return "back end unhealthy";
    case Stage::Stopping:
      if (f.exitStatus == 0) return "stopping";
      if (f.exitStatus == 42) return "stopping: back end unhealthy";
      return fmt::format("stopping after an error (exit status {}, see the log)", f.exitStatus);
  }
  // Reached only by a value outside the enum, as each case returns; without a default, compilers
  // can warn about an unhandled new stage.
  return "unknown";
}

std::string withUnusableDevices(std::string statusText, Stage stage, int unusableDevices) {
  if (stage == Stage::Stopping || unusableDevices <= 0) return statusText;
  return fmt::format("{}, {} USB device{} unusable", statusText, unusableDevices,
                     unusableDevices == 1 ? "" : "s");
}

std::string watchdogVeto(const WatchdogFacts& f) {
  // The exit has its own bound (the drain's); a ping missed there would abort the drain.
  if (f.stopping) return {};
  if (f.now - f.cycleProgress > f.stuckAfter) {
    return fmt::format("the supervision cycle has made no progress for {} s",
                       seconds(f.now - f.cycleProgress));
  }
  if (f.link) {
    if (!f.link->running) return "the broker link's thread has ended";
    // An idle link has no busySince, so waiting for work never counts as stuck, however long it
    // lasts.
    if (f.link->busySince && f.now - *f.link->busySince > f.stuckAfter) {
      return fmt::format("the broker link's thread has been stuck in one call for {} s",
                         seconds(f.now - *f.link->busySince));
    }
  }
  return {};
}

}  // namespace quorvel::agent
