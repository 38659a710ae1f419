/*
 * Builds a JSON picture of the running process about once a second and writes it to a file when
 * its content changed or the last write has reached the refresh age. statusSnapshotLoop calls
 * flushStatus, which collects the sections through gatherStatus and offers them to the process's
 * one StatusWriter under a mutex. The section helpers draw on one copy of the recorded facts, on
 * the process state and on the system; errors and device names are cut to a bound, and the device
 * lists are capped with a count of the rest. Offer compares content without the stamps that move
 * on their own, so a quiet process causes few writes.
 */
#include "agent/status_snapshot.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "broker/broker.hpp"
#include "common/durable_file.hpp"
#include "common/files.hpp"
#include "common/logger.hpp"
#include "config/config.hpp"
#include "discovery/discovery.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kGatherInterval{1};

// When the process started, taken before main runs.
const struct Start {
  // The steady tick measures uptime, so setting the system clock does not bend it; the wall time
  // is kept only to be shown.
  std::chrono::steady_clock::time_point tick = std::chrono::steady_clock::now();
  WallClock::time_point at = WallClock::now();
} kStart;

// A text from outside the process (a device's own name, an error), cut to its bound.
std::string bounded(std::string text) {
  // The cut counts bytes and may split a multi-byte character; the dumps replace broken UTF-8, so
  // this cannot make them throw.
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

// Gives UTC in whole seconds, such as "2024-05-01T09:30:00Z": 20 characters and the terminator,
// which fit the buffer of 32.
std::string timeText(WallClock::time_point at) {
  const std::time_t seconds = WallClock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The first missing value decides, so the order of the tests is the order of enrolment: with an
// Identifier but no ConnectionString the stage is awaiting approval, whatever Token holds. The
// health check matters only before there is an Identifier.
std::string stageOf(const config::Config& config, bool healthChecked) {
  if (config.Identifier.empty()) return healthChecked ? kStageRegistering : kStageStarting;
  if (config.ConnectionString.empty()) return kStageAwaitingApproval;
  if (config.Token.empty()) return kStageFetchingToken;
  return kStageEnrolled;
}

// The link's own copy of its state; none before the first dial.
std::optional<broker::LinkStatus> linkOf(const ProcessState& state) {
  const auto connection = state.MessageQueueConnection();
  if (!connection) return std::nullopt;
  return connection->Observe();
}

json brokerOf(const std::optional<broker::LinkStatus>& link, const StatusFactsCopy& facts,
              bool enrolled) {
  // These defaults stand as they are while there is no link; the dial error from the facts is
  // shown only then, since a link brings its own lastError.
  json broker = {{"state", enrolled ? "connecting" : "not started"},
                 {"lastError", bounded(facts.brokerDialError)},
                 {"blockedReason", ""},
                 {"queues", json::array()},
                 {"queuesLeftOut", 0}};
  if (!link) return broker;
  // Blocked is tested first, so a link that is both connected and blocked shows as "blocked".
  broker["state"] = link->blocked ? "blocked" : link->connected ? "connected" : "connecting";
  // An error from before a reconnect is hidden while the link is up.
  broker["lastError"] = link->connected ? "" : bounded(link->lastError);
  broker["blockedReason"] = bounded(link->blockedReason);
  std::size_t leftOut = 0;
  for (const auto& consumer : link->consumers) {
    // The loop goes on past the cap only to count, so consumers beyond it still show up in
    // queuesLeftOut.
    if (broker["queues"].size() == kMaxListed) {
      ++leftOut;
      continue;
    }
    broker["queues"].push_back({{"name", consumer.queue}, {"consuming", consumer.consuming}});
  }
  broker["queuesLeftOut"] = leftOut;
  return broker;
}

// The queues the link consumes from now.
std::set<std::string> servedQueues(const std::optional<broker::LinkStatus>& link) {
  std::set<std::string> served;
  if (!link) return served;
  for (const auto& consumer : link->consumers) {
    // A consumer that is known but not consuming is left out, so its peripheral shows "served" as
    // false. This set is not capped, unlike the queue list in the broker section.
    if (consumer.consuming) served.insert(consumer.queue);
  }
  return served;
}

// The listed peripherals, at most kMaxListed; "peripheralsLeftOut" counts the others.
std::pair<json, std::size_t> peripheralsOf(const ProcessState& state, const StatusFactsCopy& facts,
                                           const std::set<std::string>& served) {
  json list = json::array();
  // One list is taken up front, so the loop and the left-out count at the end speak of the same
  // peripherals.
  const auto entries = state.Peripherals().Entries();
  for (const auto& listed : entries) {
    if (list.size() == kMaxListed) break;
    const peripheral::Peripheral& record = *listed.record;
    const peripheral::PeripheralState& now = listed.state;
    // Every key is set here with an empty or zero value, so a reader finds the same keys for a
    // detached peripheral or one that never had a command; "printer" and "kickDrawer" are added
    // only where they apply.
    json entry = {{"vendorId", record.VendorId},
                  {"productId", record.ProductId},
                  {"name", bounded(record.Name)},
                  {"type", record.Type},
                  {"status", now.status.value_or("")},
                  {"queue", record.MessageQueueName()},
                  {"served", served.count(record.MessageQueueName()) != 0},
                  {"bus", listed.device ? listed.device->BusNumber() : 0},
                  {"address", listed.device ? listed.device->Address() : 0},
                  {"lastCommand", ""},
                  {"lastResult", ""},
                  {"lastCommandError", ""},
                  {"lastCommandAt", ""},
                  {"lastError", ""},
                  {"lastErrorAt", ""}};
    if (record.CanPrint()) {
      // What the printer said about itself at its last status read; none: it does not tell.
      const peripheral::PrinterCondition printer =
          state.Peripherals().PrinterConditionOf(record.GetVidPid());
      json said = {{"readiness", peripheral::ReadinessText(printer.readiness)},
                   {"canPrint", printer.CanPrint()}};
      // The optional readings are written only when the printer gave them; a missing key means not
      // known, which differs from false.
      if (printer.portStatus) said["portStatus"] = *printer.portStatus;
      if (printer.paperNearEnd) said["paperNearEnd"] = *printer.paperNearEnd;
      if (printer.coverOpen) said["coverOpen"] = *printer.coverOpen;
      said["source"] = peripheral::SourceText(printer.source);
      // This key and "answersDleEot" appear only as false, when there is a reason to doubt the
      // printer's answers; their absence is the normal case.
      if (printer.portStatusUntrusted) said["portStatusTrusted"] = false;
      if (printer.realtimeSilent) said["answersDleEot"] = false;
      const auto readAt = state.Peripherals().PrinterReadAt(record.GetVidPid());
      said["readAt"] = readAt ? timeText(*readAt) : "";
      entry["printer"] = std::move(said);
    }
    if (record.Type == apispec::kReceiptPrinter &&
        peripheral::GetKickDrawers().Has(record.GetVidPid())) {
      // The drawer on its kick connector: its switch at the last read, since when it reads so,
      // and the last "drawer-open".
      const auto drawer = state.Peripherals()
                              .KickDrawerOf(record.GetVidPid())
                              .value_or(peripheral::KickDrawerState{});
      // The switch has three states: no reading gives "unknown", otherwise its value picks "open"
      // or "closed". A drawer with no recorded state falls back to a default one and so usually
      // reads as "unknown" with empty times.
      json kick = {{"state", !drawer.open   ? "unknown"
                             : *drawer.open ? "open"
                                            : "closed"},
                   {"since", drawer.since ? timeText(*drawer.since) : ""},
                   {"lastOpenAt", drawer.lastOpenAt ? timeText(*drawer.lastOpenAt) : ""},
                   {"lastOpenResult", drawer.lastOpenReply},
                   {"lastOpenPulses", drawer.lastOpenPulses}};
      entry["kickDrawer"] = std::move(kick);
    }
    // Commands are recorded by PeripheralUid, while the printer and drawer readings above are
    // looked up by vendor and product id.
    if (const auto found = facts.commands.find(record.PeripheralUid);
        found != facts.commands.end()) {
      const CommandFacts& command = found->second;
      entry["lastCommand"] = command.command;
      entry["lastResult"] = command.result;
      entry["lastCommandError"] = bounded(command.error);
      entry["lastCommandAt"] = timeText(command.at);
      entry["lastError"] = bounded(command.lastError);
      if (command.lastErrorAt) entry["lastErrorAt"] = timeText(*command.lastErrorAt);
    }
    list.push_back(std::move(entry));
  }
  // Must be worked out before the return moves the list away. The loop stops at the cap, so the
  // difference is exactly what it did not reach.
  const std::size_t leftOut = entries.size() - list.size();
  return {std::move(list), leftOut};
}

json allowListOf(const ProcessState& state) {
  // Read from disk at every gathering, so an edit to the file shows up without a restart.
  auto text = discovery::ReadAllowList((state.Dir() / discovery::kAllowListFileName).string());
  json entries = json::array();
  std::size_t leftOut = 0;
  if (text) {
    for (auto& id : discovery::AllowListIds(*text)) {
      if (entries.size() == kMaxListed) {
        ++leftOut;
        continue;
      }
      entries.push_back(bounded(std::move(id)));
    }
  }
  // A failed read gives "present" false, no entries and the error text; an empty file that can be
  // read gives "present" true and an empty error.
  return {{"present", static_cast<bool>(text)},
          {"entries", entries},
          {"entriesLeftOut", leftOut},
          {"error", text ? std::string() : bounded(text.error().Text())}};
}

// The allowed devices the monitor skips, each tried again at every poll.
json unusableOf(const StatusFactsCopy& facts) {
  json list = json::array();
  for (const auto& device : facts.unusableDevices) {
    // It can stop here without counting, because gatherStatus derives "unusableLeftOut" from the
    // full size of the vector.
    if (list.size() == kMaxListed) break;
    list.push_back({{"id", device.id},
                    {"bus", device.bus},
                    {"address", device.address},
                    {"error", bounded(device.error)},
                    {"since", timeText(device.since)}});
  }
  return list;
}

// The allowed devices the daemon does not use for what they are (never tried).
json ignoredOf(const StatusFactsCopy& facts) {
  json list = json::array();
  for (const auto& device : facts.ignoredDevices) {
    if (list.size() == kMaxListed) break;
    list.push_back({{"id", device.id},
                    {"bus", device.bus},
                    {"address", device.address},
                    {"reason", bounded(device.reason)},
                    {"since", timeText(device.since)}});
  }
  return list;
}

json processOf() {
  // The first call asks only for the number of groups and the second fills the vector. Either may
  // return -1, which becomes 0, so a failure gives an empty list rather than a huge size.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, count)));
  std::string version(config::kVersion);
  // Trailing newlines are stripped so that the version reads as one line; an empty version ends
  // the loop at once.
  while (!version.empty() && version.back() == '\n')
    version.pop_back();
  struct utsname system {};
  json platform = json::object();
  if (::uname(&system) == 0) {
    platform = {
        {"system", system.sysname}, {"release", system.release}, {"machine", system.machine}};
  }
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - kStart.tick);
  // The ids are the effective ones, which decide what the process may open.
  return {{"pid", ::getpid()},
          {"version", version},
          {"platform", std::move(platform)},
          {"startedAt", timeText(kStart.at)},
          {"uptimeSeconds", uptime.count()},
          {"uid", ::geteuid()},
          {"gid", ::getegid()},
          {"groups", groups}};
}

// The content without the stamps that move on their own.
std::string compared(json status) {
  // Works on its own copy, so the caller's status keeps the stamps. Each erased field changes
  // without news; left in, the uptime alone would make every comparison differ and cause a write
  // each second. A new field that moves on its own must be erased here too.
  if (status.contains("process")) status["process"].erase("uptimeSeconds");
  if (status.contains("usb")) status["usb"].erase("lastPollAt");
  if (status.contains("backEnd")) status["backEnd"].erase("checkedAt");
  if (status.contains("peripherals") && status["peripherals"].is_array()) {
    // A printer that cannot print is read at every poll.
    for (auto& entry : status["peripherals"]) {
      if (entry.contains("printer")) entry["printer"].erase("readAt");
    }
  }
  return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// RUNTIME_DIRECTORY, as systemd sets it, may name several directories parted by colons:
// "/run/a:/run/b" gives "/run/a". Without a colon, find gives npos and the whole text is taken;
// unset or empty gives the fallback.
std::filesystem::path statusDir(const char* runtimeDirectory,
                                const std::filesystem::path& fallback) {
  if (runtimeDirectory == nullptr || *runtimeDirectory == '\0') return fallback;
  const std::string list = runtimeDirectory;
  return list.substr(0, list.find(':'));
}

std::string statusTimeText(WallClock::time_point at) {
  return timeText(at);
}

json gatherStatus(const ProcessState& state) {
  // The facts are one consistent copy, but the link, peripherals and config are read by separate
  // calls, so sections may be moments apart.
  const StatusFactsCopy facts = statusFacts().Copy();
  const std::optional<broker::LinkStatus> link = linkOf(state);
  auto [peripherals, peripheralsLeftOut] = peripheralsOf(state, facts, servedQueues(link));
  // Stage, box uid and URL all come from this one copy, so they agree with each other even if the
  // config changes meanwhile.
  const config::Config config = state.Config();
  const std::string stage = stageOf(config, facts.healthy.has_value());
  const Error pollError = state.LastPollError();
  // Pending is the answer while approval is still awaited, not a failure, so it is not shown as
  // lastError.
  const bool waiting = pollError.Code() == ErrorCode::Pending;
  // Before the first health check "healthy" is null and "checkedAt" empty, which a reader can tell
  // from a failed check. The URL goes through RedactUrl before it enters the snapshot.
  json status = {
      {"process", processOf()},
      {"enrolment",
       {{"stage", stage},
        {"activationCodePrinted", state.ActivationCodePrinted()},
        {"boxUid", config.QuorvelId},
        {"lastError", waiting ? std::string() : bounded(pollError.Text())}}},
      {"backEnd",
       {{"url", broker::RedactUrl(config.CoreApiUrl)},
        {"healthy", facts.healthy ? json(*facts.healthy) : json()},
        {"checkedAt", facts.healthy ? timeText(facts.healthCheckedAt) : ""},
        {"heldUpdates",
         state.Statuses().With([](const StatusBook& b) { return b.ledger.Pending(); })}}},
      {"broker", brokerOf(link, facts, stage == kStageEnrolled)},
      {"peripherals", std::move(peripherals)},
      {"peripheralsLeftOut", peripheralsLeftOut},
      {"allowList", allowListOf(state)},
      // The working directory refused the last write of "quorvel.conf" (full or read-only).
      {"configFile",
       {{"writable", state.ConfigWriteError().Text().empty()},
        {"lastError", bounded(state.ConfigWriteError().Text())},
        {"unsaved", state.ConfigUnsaved()}}},
      {"usb",
       {{"lastPollAt", facts.lastPollAt ? timeText(*facts.lastPollAt) : ""},
        {"unusable", unusableOf(facts)},
        {"unusableLeftOut",
         facts.unusableDevices.size() - std::min(facts.unusableDevices.size(), kMaxListed)},
        {"ignored", ignoredOf(facts)},
        {"ignoredLeftOut",
         facts.ignoredDevices.size() - std::min(facts.ignoredDevices.size(), kMaxListed)}}},
  };
  return status;
}

StatusWriter::StatusWriter(std::filesystem::path file, std::chrono::seconds refresh)
    : file_(std::move(file)), refresh_(refresh) {}

// Gives true only when the file was written; false means either that nothing needed writing or
// that the write failed. The wall time is for the stamp in the file, the steady tick for the age
// of the last write.
bool StatusWriter::Offer(json status, WallClock::time_point now,
                         std::chrono::steady_clock::time_point tick) {
  // Taken before "writtenAt" is added; otherwise no two keys would match.
  std::string key = compared(status);
  // All four conditions must hold to skip: a first offer, a failure before this one, changed
  // content or a reached refresh age each lead to a write. With a refresh of 60 s, unchanged
  // content is skipped at 59 s and written again at 60 s.
  if (lastWritten_ && lastError_.empty() && key == lastCompared_ &&
      tick - *lastWritten_ < refresh_) {
    return false;
  }
  status["writtenAt"] = timeText(now);
  if (Status written =
          writeStatusFile(file_, status.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
      !written) {
    // The same error text is logged once, not at every try; a different text, or the same one
    // after a success, is logged again.
    if (written.error().Text() != lastError_) {
      lastError_ = written.error().Text();
      logger::Printf("Failed to write the status snapshot: %s\n", lastError_);
    }
    return false;
  }
  // The remembered state moves only after a successful write, so after a failure the next offer
  // tries again, even with unchanged content.
  lastError_.clear();
  lastCompared_ = std::move(key);
  lastWritten_ = tick;
  return true;
}

Status writeStatusFile(const std::filesystem::path& file, const std::string& content) {
  // The unit's umask (0077) would leave the group out; the mode is set on the file itself.
  // Its own file: a link in its place is replaced, never written through.
  return ReplaceOwnFileUnflushed(file, content, FileAccess{.mode = 0640});
}

namespace {

// The process's one writer: the loop and flushStatus share it.
struct SharedWriter {
  // Guards the writer and, through it, what Offer remembers of the last write.
  std::mutex mutex;
  std::optional<StatusWriter> writer;  // made at the first use
};

SharedWriter& sharedWriter() {
  static SharedWriter shared;
  return shared;
}

}  // namespace

void flushStatus(const ProcessState& state) {
  // Gathered before the lock is taken, so a slow gathering does not hold up another caller's
  // write.
  json status = gatherStatus(state);
  auto& shared = sharedWriter();
  std::lock_guard lock(shared.mutex);
  // The directory is settled once, at the first flush; a later change of RUNTIME_DIRECTORY has no
  // effect.
  if (!shared.writer) {
    shared.writer.emplace(statusDir(std::getenv("RUNTIME_DIRECTORY"), state.Dir()) /
                          kStatusFileName);
  }
  shared.writer->Offer(std::move(status), WallClock::now());
}

void statusSnapshotLoop(ProcessState& state) {
  for (;;) {
    flushStatus(state);
    // The pause follows the work, so a round takes a second plus the time to gather and write.
    std::this_thread::sleep_for(kGatherInterval);
  }
}

}  // namespace quorvel::agent
