/*
 * Turns the gathered facts into a list of checks and renders that list as text, JSON or an exit
 * status. Judge calls the check functions in a fixed order, which is also the order of the report,
 * and those that draw on the snapshot's sections run only when it was read as a JSON object. Ages
 * are measured against the facts' own time rather than the clock, so the same facts give the same
 * verdicts. Judge decides once whether the daemon's records still count, and the device checks
 * then combine them with the permissions of the device nodes.
 */
#include <algorithm>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "doctor.hpp"

namespace quorvel::ctl::doctor {
namespace {

using nlohmann::json;

// Rounds down and changes unit at two of the next one: 119 gives "119 s", 120 "2 min", 7199 "119
// min", 7200 "2 h". A negative span, from a time ahead of now, reads "0 s".
std::string duration(std::time_t seconds) {
  seconds = std::max<std::time_t>(0, seconds);
  if (seconds < 120) return fmt::format("{} s", seconds);
  if (seconds < 7200) return fmt::format("{} min", seconds / 60);
  return fmt::format("{} h", seconds / 3600);
}

// An empty or malformed time still yields a phrase, so callers can put the result into a sentence
// without testing it.
std::string ago(std::time_t now, const std::string& when) {
  const auto at = ParseTime(when);
  if (!at) return "at an unknown time";
  return duration(now - *at) + " ago";
}

Check ok(std::string name, std::string detail) {
  return {std::move(name), Verdict::Ok, std::move(detail), {}};
}
Check warning(std::string name, std::string detail, std::string remedy = {}) {
  return {std::move(name), Verdict::Warning, std::move(detail), std::move(remedy)};
}
// Unlike warning, this has no default for the remedy: the header promises one for every problem.
Check problem(std::string name, std::string detail, std::string remedy) {
  return {std::move(name), Verdict::Problem, std::move(detail), std::move(remedy)};
}

// Wrapped in std::string wherever it is joined to a literal, since two plain character pointers
// cannot be added.
const char* kReadLog = "read the daemon's log: journalctl -u quorvel -n 50";

// The first finding wins. Every failed read returns from the switch, so the code after it can rely
// on the snapshot being an object.
Check daemonCheck(const Facts& f) {
  switch (f.snapshotRead) {
    case SnapshotRead::Missing:
      return problem("daemon", fmt::format("no status snapshot ({})", f.snapshotPath),
                     "the daemon is not running (or has never started): systemctl start "
                     "quorvel; then " +
                         std::string(kReadLog));
    case SnapshotRead::Unreadable:
      return problem("daemon", fmt::format("cannot read {}: {}", f.snapshotPath, f.snapshotError),
                     "run the doctor as root or as a member of the group quorvel");
    case SnapshotRead::Invalid:
      return problem("daemon", fmt::format("{} is damaged: {}", f.snapshotPath, f.snapshotError),
                     "restart the daemon (systemctl restart quorvel); it writes the file anew");
    case SnapshotRead::Ok:
      break;
  }
  // value returns a copy; binding it to a const reference keeps that copy alive to the end of the
  // function.
  const json& process = f.snapshot.value("process", json::object());
  const std::string written = TextOf(f.snapshot, "writtenAt");
  const auto at = ParseTime(written);
  // dump prints the pid whatever its JSON type: 812 gives "812". A snapshot without one shows "?".
  const std::string pid = process.contains("pid") ? process["pid"].dump() : "?";
  const std::string version = TextOf(process, "version");
  // This comes before the age test because a dead daemon's snapshot goes stale too and would then
  // be reported as hanging. An empty daemonAlive means the pid is unknown, not that the process is
  // gone, so the age alone decides.
  if (f.daemonAlive && !*f.daemonAlive) {
    return problem("daemon",
                   fmt::format("not running: pid {} is gone; its status was written {}", pid,
                               ago(f.now, written)),
                   "it keeps ending: " + std::string(kReadLog) +
                       " (the checks below are as it last saw them)");
  }
  // A missing or unreadable time counts as stale. A snapshot 150 s old still passes, one of 151 s
  // does not.
  if (!at || f.now - *at > kStaleAfter) {
    return problem(
        "daemon",
        fmt::format("pid {} has not written its status since {} ({})", pid,
                    written.empty() ? "ever" : written, ago(f.now, written)),
        "it hangs or is stopped: systemctl restart quorvel; then " + std::string(kReadLog));
  }
  std::string detail = fmt::format("running, pid {}, version {}, status written {}", pid, version,
                                   ago(f.now, written));
  // Uptime is optional: without a whole number here the sentence just ends earlier.
  if (const auto up = process.find("uptimeSeconds");
      up != process.end() && up->is_number_integer()) {
    detail += ", up " + duration(up->get<std::time_t>());
  }
  return ok("daemon", detail);
}

Check unitCheck(const std::string& state) {
  if (state == "active") return ok("unit", "quorvel.service is active");
  if (state == "activating" || state == "reloading") {
    return warning("unit", "quorvel.service is " + state + " (restarting after an exit?)",
                   kReadLog);
  }
  // Every other state lands here, for instance "inactive" or "failed".
  return problem("unit", "quorvel.service is " + state,
                 "systemctl start quorvel; if it keeps failing, " + std::string(kReadLog));
}

// The file is asked first, so when both sources hold a URL the report names the file. A file
// without the name and a missing file are both problems and differ only in the wording.
Check configurationCheck(const Facts& f) {
  const std::string envFile = f.dir + "/.env";
  if (f.envFileHasUrl) return ok("configuration", envFile + " names the back end");
  if (f.environmentHasUrl) {
    return ok("configuration", "QUORVEL_CORE_API_URL comes from the environment");
  }
  return problem(
      "configuration",
      f.envFilePresent ? envFile + " has no QUORVEL_CORE_API_URL" : envFile + " is missing",
      "put the back end's URL in it: QUORVEL_CORE_API_URL=https://... (see "
      "/usr/share/doc/quorvel/examples/.env), then systemctl restart quorvel");
}

Check enrolmentCheck(const json& enrolment) {
  const std::string stage = TextOf(enrolment, "stage");
  const std::string error = TextOf(enrolment, "lastError");
  const std::string uid = TextOf(enrolment, "boxUid");
  // An error counts only until the box is enrolled; one left over in the snapshot of an enrolled
  // box does not spoil the verdict.
  if (!error.empty() && stage != agent::kStageEnrolled) {
    return problem("enrolment", fmt::format("{}: the back end answered \"{}\"", stage, error),
                   "check the box in Vemo Core (an expired or refused code needs a new "
                   "approval); " +
                       std::string(kReadLog));
  }
  if (stage == agent::kStageEnrolled) return ok("enrolment", "enrolled as box " + uid);
  if (stage == agent::kStageAwaitingApproval) {
    if (enrolment.value("activationCodePrinted", false)) {
      return warning("enrolment", "awaiting approval; the activation code was printed",
                     "approve the box in Vemo Core with the code on the printout");
    }
    return warning("enrolment", "awaiting approval; the activation code is not printed yet",
                   "connect the receipt printer (allow-listed): the code prints at the next "
                   "cycle");
  }
  // Any other stage is passed through as it stands. With neither stage nor uid the text is
  // "unknown (box not registered yet)".
  return warning("enrolment", (stage.empty() ? "unknown" : stage) + " (box " +
                                  (uid.empty() ? "not registered yet" : uid) + ")");
}

// The daemon could not write "quorvel.conf" (a full or read-only disk): what it learnt since is
// kept in its memory only, and no box is created until it can be stored.
std::optional<Check> configFileCheck(const Facts& f, const json& configFile) {
  // A snapshot that says nothing about the file counts as writable, and no check is added: Judge
  // passes an empty object then, and the default is true.
  if (!configFile.is_object() || configFile.value("writable", true)) return std::nullopt;
  const bool unsaved = configFile.value("unsaved", false);
  return problem("working directory",
                 fmt::format("{} cannot be written: {}{}", f.dir, TextOf(configFile, "lastError"),
                             unsaved ? " (what the daemon learnt since is kept in its memory "
                                       "until it can be written)"
                                     : ""),
                 "free space on " + f.dir +
                     "'s file system (df -h), or make it writable for the daemon's user; the "
                     "daemon writes quorvel.conf at its next cycle");
}

Check backEndCheck(const Facts& f, const json& backEnd) {
  const std::string url = TextOf(backEnd, "url");
  const std::string checked = TextOf(backEnd, "checkedAt");
  // Missing and null both mean that no result exists yet. Null has to be caught here because
  // get<bool> below throws on it.
  if (!backEnd.is_object() || !backEnd.contains("healthy") || backEnd["healthy"].is_null()) {
    return warning("back end", url + ": not checked yet");
  }
  if (backEnd["healthy"].get<bool>()) {
    return ok("back end", fmt::format("{} healthy (checked {})", url, ago(f.now, checked)));
  }
  // An enrolled box serves its queues through an outage; its status updates wait.
  const std::string held =
      backEnd.contains("heldUpdates") && backEnd["heldUpdates"].is_number_unsigned()
          ? fmt::format("; {} status update(s) wait for it", backEnd["heldUpdates"].get<unsigned>())
          : std::string();
  return problem(
      "back end",
      fmt::format("{} unhealthy or unreachable (checked {}){}", url, ago(f.now, checked), held),
      "check the box's network (DNS, proxy, firewall) and QUORVEL_CORE_API_URL in " + f.dir +
          "/.env; an enrolled box goes on serving its queues, one still enrolling "
          "restarts itself (exit 42) until it answers");
}

// Each path returns exactly one check. Enrolment is tested first, so a box still enrolling gets no
// problem for a connection it does not use yet.
std::vector<Check> brokerChecks(const json& broker, bool enrolled) {
  const std::string state = TextOf(broker, "state");
  if (!enrolled || state == "not started") {
    return {ok("broker", "not used before the box is enrolled")};
  }
  // Has to precede the "connected" test, which would otherwise report a blocked connection as not
  // connected and give the wrong remedy.
  if (state == "blocked") {
    return {problem("broker",
                    "the broker blocks the connection: " + TextOf(broker, "blockedReason"),
                    "the broker is short of memory or disk; replies wait until it recovers: "
                    "tell the back end's operators")};
  }
  if (state != "connected") {
    const std::string error = TextOf(broker, "lastError");
    return {problem("broker", "not connected" + (error.empty() ? "" : ": " + error),
                    "check the box's network to the broker (port 5671/5672); the daemon "
                    "retries every 5 s")};
  }
  std::vector<std::string> idle;
  std::size_t count = 0;
  for (const auto& queue : broker.value("queues", json::array())) {
    ++count;
    // A queue without the "consuming" field counts as idle.
    if (!queue.value("consuming", false)) idle.push_back(TextOf(queue, "name"));
  }
  // One idle queue is enough for the warning: with three queues of which one is idle, only that
  // one is named and the total is not shown.
  if (!idle.empty()) {
    std::string names;
    for (const auto& name : idle)
      names += (names.empty() ? "" : ", ") + name;
    return {warning("broker",
                    fmt::format("connected; not consuming from {} (being repaired)", names),
                    "if this lasts, " + std::string(kReadLog))};
  }
  // Reached only when no queue is idle, which includes an empty list: that reads "serving 0
  // queues".
  return {ok("broker", fmt::format("connected, serving {} queue{}", count, count == 1 ? "" : "s"))};
}

Check usbCheck(const Facts& f) {
  const std::string last = TextOf(f.snapshot.value("usb", json::object()), "lastPollAt");
  const auto polled = ParseTime(last);
  if (!polled) return warning("usb", "the bus has not been polled yet");
  const auto written = ParseTime(TextOf(f.snapshot, "writtenAt"));
  // The poll is compared with the snapshot's time, not with now: in a stopped daemon both grow old
  // together, and daemonCheck reports that. Written at 16:20:00, a poll at 16:19:30 is 30 s behind
  // and passes; one at 16:19:25 is 35 s behind and means a stuck monitor.
  if (written && *written - *polled > kPollLateAfter) {
    return problem("usb", fmt::format("last poll {}: the USB monitor is stuck", ago(f.now, last)),
                   "systemctl restart quorvel; " + std::string(kReadLog));
  }
  return ok("usb", "last poll " + ago(f.now, last));
}

// The daemon's record of a device with this id, or null. With `at`, only one at that device's
// place on the bus counts; without, any (the daemon had the device attached this run).
const json* recordOf(const json& snapshot, const std::string& id, const BusDevice* at = nullptr) {
  // The result points into the snapshot passed in, so it is valid only while that snapshot lives
  // unchanged.
  const auto list = snapshot.find("peripherals");
  if (list == snapshot.end() || !list->is_array()) return nullptr;
  for (const auto& record : *list) {
    // An entry that is no object gives ":" here, matches no real id and is skipped before value,
    // which would throw on it.
    if (TextOf(record, "vendorId") + ":" + TextOf(record, "productId") != id) continue;
    // The place tells two devices of the same model apart. A record without a place reads as bus
    // 0, address 0.
    if (at == nullptr ||
        (record.value("bus", 0) == at->bus && record.value("address", 0) == at->address)) {
      return &record;
    }
  }
  return nullptr;
}

// The entry of the snapshot's USB list `list` ("unusable", "ignored") for the device at that
// place, or null.
const json* usbEntryOf(const json& snapshot, const char* list, const BusDevice& device) {
  const auto usb = snapshot.find("usb");
  if (usb == snapshot.end() || !usb->is_object()) return nullptr;
  const auto entries = usb->find(list);
  if (entries == usb->end() || !entries->is_array()) return nullptr;
  for (const auto& entry : *entries) {
    // The id is compared first: for an entry that is no object TextOf gives an empty text, so with
    // a non-empty device.id the calls to value, which would throw, are not reached.
    if (TextOf(entry, "id") == device.id && entry.value("bus", 0) == device.bus &&
        entry.value("address", 0) == device.address) {
      return &entry;
    }
  }
  return nullptr;
}

// The daemon's note that it cannot open or read the device at that place, or null.
const json* unusableOf(const json& snapshot, const BusDevice& device) {
  return usbEntryOf(snapshot, "unusable", device);
}

// The daemon's note that it ignores the device at that place for what it is, or null.
const json* ignoredOf(const json& snapshot, const BusDevice& device) {
  return usbEntryOf(snapshot, "ignored", device);
}

// The first finding wins, from the outside in: the node exists, the daemon may open it, the daemon
// accepts it, it works, and last what its record says. With daemonCounts false the snapshot is
// left out and only the node is judged.
Check deviceCheck(const Facts& f, const BusDevice& device, bool daemonCounts) {
  const std::string name = "device " + device.id;
  const std::string place = fmt::format("bus {} address {}", device.bus, device.address);
  const std::string remedy = fmt::format(
      "give the daemon's group access with a udev rule (as root: quorvelctl allow {}), then "
      "re-plug the device",
      device.id);
  // A box asked through the broker tells what it can use, not its device nodes.
  if (!f.remote && !device.node.found) {
    return problem(
        name, fmt::format("on {}, but {} does not exist", place, device.node.path),
        "re-plug the device; if it stays, check udev (udevadm info " + device.node.path + ")");
  }
  // Root is exempt because the kernel does not hold it to the permission bits, while CanOpen looks
  // at nothing else.
  if (!f.remote && f.daemon.uid != 0 && !CanOpen(device.node, f.daemon)) {
    return problem(name,
                   fmt::format("{} ({}) is not readable and writable by the daemon ({})",
                               device.node.path, device.node.label, f.daemon.label),
                   remedy);
  }
  // The device works now, under root, so this is a warning: it would stop working once the daemon
  // ran as the service user.
  if (!f.remote && f.daemon.uid == 0 && f.service && !CanOpen(device.node, *f.service)) {
    return warning(name,
                   fmt::format("{} ({}): only root can use it; the service ({}) could not",
                               device.node.path, device.node.label, f.service->label),
                   remedy);
  }
  if (const json* ignored = daemonCounts ? ignoredOf(f.snapshot, device) : nullptr) {
    return problem(name,
                   fmt::format("on {}, but the daemon ignores it (since {}): {}", place,
                               TextOf(*ignored, "since"), TextOf(*ignored, "reason")),
                   "set the device to its USB printer class mode (the maker's setup utility or "
                   "switches), then re-plug it");
  }
  if (const json* unusable = daemonCounts ? unusableOf(f.snapshot, device) : nullptr) {
    return problem(name,
                   fmt::format("on {}, but the daemon cannot use it (it tries again at every "
                               "poll) since {}: {}",
                               place, TextOf(*unusable, "since"), TextOf(*unusable, "error")),
                   "re-plug the device; if that does not help, check its cable and power, "
                   "then " +
                       std::string(kReadLog));
  }
  // Passing the device asks for a record at the same place. A device that was re-plugged usually
  // has a new address, so the record of its earlier place is not taken for it.
  const json* record = daemonCounts ? recordOf(f.snapshot, device.id, &device) : nullptr;
  // Without a record the verdict rests on the tests above alone.
  if (record == nullptr) {
    return ok(name, fmt::format("on {}, {} usable by the daemon", place, device.node.path));
  }
  std::string detail =
      fmt::format("{} ({}), {}, queue {}", TextOf(*record, "name"), TextOf(*record, "type"),
                  TextOf(*record, "status"), TextOf(*record, "queue"));
  const std::string command = TextOf(*record, "lastCommand");
  // Result and time are shown only along with a command; a device not used yet has none of the
  // three.
  if (!command.empty()) {
    detail += fmt::format("; last command {} -> \"{}\" {}", command, TextOf(*record, "lastResult"),
                          ago(f.now, TextOf(*record, "lastCommandAt")));
  }
  // What a printer said about itself: it cannot print, or a technician should look soon.
  if (const auto printer = record->find("printer");
      printer != record->end() && printer->is_object()) {
    const std::string readiness = TextOf(*printer, "readiness");
    std::string said = "printer " + readiness;
    // Each flag defaults to its harmless value, so a field the daemon did not report adds no
    // remark.
    if (printer->value("paperNearEnd", false)) said += ", paper near end";
    if (printer->value("coverOpen", false)) said += ", cover open";
    // Printed to without a status check: the technician should know why.
    if (!printer->value("portStatusTrusted", true))
      said += " (its port status has not said \"no error\" since it was plugged in)";
    // DLE EOT is the real-time status request of the ESC/POS printer language.
    if (!printer->value("answersDleEot", true)) said += " (it does not answer DLE EOT)";
    detail += "; " + said;
    // The drawer on its kick connector, as the box last read it.
    if (const auto kick = record->find("kickDrawer"); kick != record->end() && kick->is_object()) {
      // Read inside the printer's branch, so a record without a "printer" object shows no drawer
      // state.
      std::string drawer = "kick-port drawer " + TextOf(*kick, "state");
      if (!TextOf(*kick, "since").empty())
        drawer += " (since " + ago(f.now, TextOf(*kick, "since")) + ")";
      // The time of the last opening decides whether this part appears; a drawer not opened so far
      // shows its state only.
      if (!TextOf(*kick, "lastOpenAt").empty()) {
        drawer += fmt::format(", last drawer-open -> \"{}\" after {} pulse(s) {}",
                              TextOf(*kick, "lastOpenResult"), kick->value("lastOpenPulses", 0),
                              ago(f.now, TextOf(*kick, "lastOpenAt")));
      }
      detail += "; " + drawer;
    }
    // What stops printing is tested before what merely needs attention soon, so an open cover on a
    // printer out of paper gets the remedy for the latter. Both returns also come before the last
    // command's error, which is then not added to the detail.
    if (readiness == "out of paper" || readiness == "error") {
      return warning(name, detail,
                     "put in a new roll, close the cover or clear the printer's error; prints "
                     "are answered \"NOT OK\" until it can print");
    }
    if (printer->value("paperNearEnd", false) || printer->value("coverOpen", false)) {
      return warning(name, detail, "change the roll soon, close the cover");
    }
  }
  // Reached by devices of every type, and by printers whose readiness and flags gave no reason to
  // warn.
  const std::string error = TextOf(*record, "lastCommandError");
  if (!error.empty()) {
    return warning(name, detail + ": " + error,
                   "check the device (paper, cover, cable, power); " + std::string(kReadLog));
  }
  return ok(name, detail);
}

}  // namespace

// There is no default case, so a compiler can warn about an enumerator that is not handled; the
// return after the switch covers a value outside the enum.
const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warning:
      return "warning";
    case Verdict::Problem:
      return "problem";
  }
  return "problem";
}

// The first class that fits decides alone, and both read and write must be set. Mode 0460 refuses
// the owner (0460 & 0600 is 0400) even if the owner is in the group. Mode 0660 admits a group
// member and refuses others; 0664 refuses others too, as they may only read.
bool CanOpen(const Node& node, const Identity& who) {
  if (node.owner == who.uid) return (node.mode & 0600) == 0600;
  const bool member = node.group == who.gid || std::find(who.groups.begin(), who.groups.end(),
                                                         node.group) != who.groups.end();
  if (member) return (node.mode & 0060) == 0060;
  return (node.mode & 0006) == 0006;
}

std::vector<Check> Judge(const Facts& f) {
  std::vector<Check> checks;
  checks.push_back(daemonCheck(f));
  // A unit state is present only when systemd has the unit loaded, so a daemon run by hand gets no
  // check for it.
  if (f.unitState) checks.push_back(unitCheck(*f.unitState));
  if (!f.remote) checks.push_back(configurationCheck(f));

  const bool snapshot = f.snapshotRead == SnapshotRead::Ok;
  if (snapshot) {
    const json& enrolment = f.snapshot.value("enrolment", json::object());
    checks.push_back(enrolmentCheck(enrolment));
    if (auto files = configFileCheck(f, f.snapshot.value("configFile", json::object()))) {
      checks.push_back(std::move(*files));
    }
    checks.push_back(backEndCheck(f, f.snapshot.value("backEnd", json::object())));
    // The returned vector lives as long as the loop and its checks own their texts, so they can be
    // moved out although the JSON passed in was temporary.
    for (auto& check : brokerChecks(f.snapshot.value("broker", json::object()),
                                    TextOf(enrolment, "stage") == agent::kStageEnrolled)) {
      checks.push_back(std::move(check));
    }
    checks.push_back(usbCheck(f));
  }

  // A missing list is a problem, an empty one only a warning, since it may be meant that way. This
  // runs without a snapshot too.
  if (!f.allowListPresent) {
    checks.push_back(problem("allow-list", f.dir + "/allowed_peripherals.txt is missing",
                             "create it with the ids of the box's devices, one VID:PID a line "
                             "(lsusb shows them), e.g. 04b8:0202"));
  } else if (f.allowListIds.empty()) {
    checks.push_back(warning("allow-list", "names no device: no peripheral will be used",
                             "add the devices' ids, one VID:PID a line (lsusb shows them)"));
  } else {
    std::string ids;
    for (const auto& id : f.allowListIds)
      ids += (ids.empty() ? "" : ", ") + id;
    checks.push_back(ok("allow-list", ids));
  }

  if (!f.busError.empty()) {
    checks.push_back(
        warning("usb bus", "cannot look at the bus: " + f.busError, "run the doctor as root"));
  }
  // The daemon's records count when the snapshot was read and its process is not known to be gone.
  // An unknown pid does not rule them out, and neither does a stale snapshot.
  const bool daemonCounts = snapshot && !(f.daemonAlive && !*f.daemonAlive);
  bool anyAttached = false;
  // The allow-list leads, so devices are reported in its order. Two attached devices with the same
  // id give two checks of the same name, told apart by their details.
  for (const auto& id : f.allowListIds) {
    bool seen = false;
    for (const auto& device : f.bus) {
      if (device.id != id) continue;
      seen = anyAttached = true;
      checks.push_back(deviceCheck(f, device, daemonCounts));
    }
    // When the bus could not be looked at, an absent device proves nothing, so nothing is said
    // about it.
    if (seen || !f.busError.empty()) continue;
    // The allow-list names every kind a shop may have (the package's lists nine): only a
    // device the daemon had taken and lost is missed.
    if (daemonCounts && recordOf(f.snapshot, id) != nullptr) {
      checks.push_back(warning("device " + id, "was in use and is not on the bus any more",
                               "plug it in and switch it on (lsusb lists what is attached)"));
    } else {
      checks.push_back(ok("device " + id, "not attached"));
    }
  }
  // Each absent device alone is ok, so without this a box with nothing plugged in would get no
  // warning from its device list.
  if (!anyAttached && !f.allowListIds.empty() && f.busError.empty()) {
    checks.push_back(warning("devices", "no allow-listed device is attached",
                             "plug in the box's printer or drawer (lsusb lists what is attached)"));
  }
  return checks;
}

// Relies on the enum's values rising with severity: ok, warning, ok gives 1. An empty list gives
// 0.
int ExitStatus(const std::vector<Check>& checks) {
  int worst = 0;
  for (const auto& check : checks)
    worst = std::max(worst, static_cast<int>(check.verdict));
  return worst;
}

std::string HumanReport(const Facts& f, const std::vector<Check>& checks) {
  std::string out = fmt::format("quorvel doctor: {} (status {})\n", f.dir, f.snapshotPath);
  int problems = 0, warnings = 0;
  for (const auto& check : checks) {
    // The columns take 8 + 1 + 18 = 27 characters, the width the remedy line below pads to, so its
    // arrow starts under the details. A longer name is not cut but pushes its detail to the right.
    out += fmt::format("{:<8} {:<18} {}\n", VerdictText(check.verdict), check.name, check.detail);
    if (check.verdict != Verdict::Ok && !check.remedy.empty()) {
      out += fmt::format("{:<27} -> {}\n", "", check.remedy);
    }
    // The comparison adds 1 or 0.
    problems += check.verdict == Verdict::Problem;
    warnings += check.verdict == Verdict::Warning;
  }
  // The cast is sound because ExitStatus returns only values taken from the enum, or 0.
  const Verdict worst = static_cast<Verdict>(ExitStatus(checks));
  out += fmt::format("verdict: {} ({} problem{}, {} warning{})\n", VerdictText(worst), problems,
                     problems == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
  return out;
}

nlohmann::json JsonReport(const Facts& f, const std::vector<Check>& checks) {
  json list = json::array();
  for (const auto& check : checks) {
    // Every entry has all four keys; a check without a remedy carries an empty text, which
    // HumanReport leaves out instead.
    list.push_back({{"check", check.name},
                    {"verdict", VerdictText(check.verdict)},
                    {"detail", check.detail},
                    {"remedy", check.remedy}});
  }
  const int status = ExitStatus(checks);
  return {{"dir", f.dir},
          {"statusFile", f.snapshotPath},
          {"verdict", VerdictText(static_cast<Verdict>(status))},
          {"exitStatus", status},
          {"checks", list}};
}

// Missing key, null and wrong type all give the same empty text and nothing throws: for {"pid":
// 812} the key "pid" gives "". Callers therefore cannot tell an absent text from an empty one.
std::string TextOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::time_t> ParseTime(const std::string& when) {
  std::tm utc{};
  const char* end = ::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  // strptime stops after what its format covers, so the end has to be checked as well: a time
  // followed by even one more character is refused.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone:
  // "1970-01-01T00:01:00Z" gives 60 on every machine.
  return ::timegm(&utc);
}

}  // namespace quorvel::ctl::doctor
