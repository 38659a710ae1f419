/*
 * Holds the newest health, dial, poll, device and command facts of the process in one struct
 * behind one mutex. Each setter replaces its own part and stamps the time where one is kept, so
 * there is no history, except that a command's last error outlives later successes. Copy hands out
 * the whole struct, so a reader works on it without holding the lock.
 */
#include "agent/status_facts.hpp"

#include <fmt/format.h>

namespace quorvel::agent {
namespace {

constexpr std::size_t kMaxResultText = 64;

// What the request asked, without its bytes: a print job is a customer's receipt.
std::string describe(bool printer, const std::string& request) {
  if (printer) return fmt::format("print {} bytes", request.size());
  // Only these exact words are kept as they came; other text becomes "ignored", so its content
  // never reaches the facts.
  if (request == "open" || request == "status" || request == "drawer-open" ||
      request == "drawer-status")
    return request;
  return "ignored";
}

}  // namespace

void StatusFacts::SetHealth(bool healthy) {
  std::lock_guard lock(mutex_);
  facts_.healthy = healthy;
  facts_.healthCheckedAt = WallClock::now();
}

void StatusFacts::SetBrokerDialError(std::string text) {
  std::lock_guard lock(mutex_);
  facts_.brokerDialError = std::move(text);
}

void StatusFacts::SetPolled() {
  std::lock_guard lock(mutex_);
  facts_.lastPollAt = WallClock::now();
}

void StatusFacts::SetUnusableDevices(std::vector<UnusableDevice> devices) {
  std::lock_guard lock(mutex_);
  facts_.unusableDevices = std::move(devices);
}

void StatusFacts::SetIgnoredDevices(std::vector<IgnoredUsbDevice> devices) {
  std::lock_guard lock(mutex_);
  facts_.ignoredDevices = std::move(devices);
}

void StatusFacts::NoteCommand(const std::string& peripheralUid, bool printer,
                              const std::string& request, const ActionResult& result) {
  // Clock and cut come before the lock, which then covers only the map update.
  const auto now = WallClock::now();
  std::string reply = result.reply.substr(0, kMaxResultText);
  std::lock_guard lock(mutex_);
  CommandFacts& facts = facts_.commands[peripheralUid];
  facts.command = describe(printer, request);
  facts.result = std::move(reply);
  facts.error = result.error ? result.error->Text() : std::string();
  facts.at = now;
  // A success empties error but leaves lastError and its time standing.
  if (result.error) {
    facts.lastError = facts.error;
    facts.lastErrorAt = now;
  }
}

StatusFactsCopy StatusFacts::Copy() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

StatusFacts& statusFacts() {
  static StatusFacts facts;
  return facts;
}

}  // namespace quorvel::agent
