// The doctor's verdicts from gathered facts: one healthy box, and one change at a time.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "doctor.hpp"

namespace quorvel::ctl::doctor {
namespace {

using nlohmann::json;

// The fixed "now" of every test here: healthy() puts it into Facts and the remote tests pass it to
// RemoteFacts. The snapshot's times count back from it, so ages such as "3 seconds old" come out
// the same on each run, whatever the real clock says.
constexpr std::time_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// Takes an age, not a time: a larger argument gives an earlier stamp. at(3) is
// "2027-01-15T07:59:57Z", three seconds before kNow. The text has the form that ParseTime accepts.
std::string at(std::time_t secondsAgo) {
  const std::time_t when = kNow - secondsAgo;
  // gmtime_r and not a local-time call, because the "Z" in the format promises UTC; the machine's
  // time zone must not shift the stamps.
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  // The stamp takes 20 characters and the terminating zero, so 32 bytes leave room to spare.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// User id, group id, supplementary groups and the text for reports. The 999 matches the uid and
// gid in the snapshot's "process" and the group of the device node in healthy(), which is how this
// identity gets at the printer.
const Identity kService{999, 999, {999}, "user quorvel, group quorvel"};

// A box that serves a receipt printer, everything in order.
Facts healthy() {
  // Returned by value, so a test can change its copy without touching the next one. The parts must
  // agree with each other: a new field that is not in order here would change the exit status
  // expected by many rows of kCases.
  Facts f;
  f.now = kNow;
  f.dir = "/var/lib/quorvel";
  f.snapshotPath = "/run/quorvel/status.json";
  f.snapshotRead = SnapshotRead::Ok;
  // The ages fit together: the last poll, at(4), comes one second before the snapshot was written,
  // at(3). "queues" and "peripherals" are arrays of objects, and the extra braces keep them so;
  // rows reach into them by index, such as queues[1] for the printer's queue.
  f.snapshot = {
      {"process", {{"pid", 4242}, {"version", "v.2.0.0"}, {"uid", 999}, {"gid", 999}}},
      {"writtenAt", at(3)},
      {"enrolment",
       {{"stage", "enrolled"},
        {"activationCodePrinted", true},
        {"boxUid", "qv-1"},
        {"lastError", ""}}},
      {"backEnd", {{"url", "https://core.example/"}, {"healthy", true}, {"checkedAt", at(5)}}},
      {"broker",
       {{"state", "connected"},
        {"lastError", ""},
        {"blockedReason", ""},
        {"queues",
         {{{"name", "qv-1-quorvel"}, {"consuming", true}},
          {{"name", "qv-1-04b8-0202"}, {"consuming", true}}}}}},
      {"peripherals",
       {{{"vendorId", "04b8"},
         {"productId", "0202"},
         {"name", "EPSON - TM-T88V Receipt"},
         {"type", "RECEIPT_PRINTER"},
         {"status", "AVAILABLE"},
         {"queue", "qv-1-04b8-0202"},
         {"bus", 1},
         {"address", 4},
         {"lastCommand", "print 12 bytes"},
         {"lastResult", "OK"},
         {"lastCommandError", ""},
         {"lastCommandAt", at(60)}}}},
      {"usb", {{"lastPollAt", at(4)}}},
  };
  // Kept apart from the snapshot, since a dead daemon leaves its last snapshot behind. The row
  // "daemon gone" clears just this flag and expects the pid from that snapshot, 4242, in the text.
  f.daemonAlive = true;
  f.envFilePresent = f.envFileHasUrl = true;
  f.allowListPresent = true;
  f.allowListIds = {"04b8:0202"};
  // Mode 0660 with owner 0 and group 999: the service user is not the owner and gets read and
  // write through its group. Take the group away, as the root-only row does, and the device line
  // turns into a problem.
  Node node{"/dev/bus/usb/001/004", true, 0660, 0, 999, "root:quorvel 0660"};
  // Id, bus 1 and address 4 repeat those of the peripheral in the snapshot. The address matters,
  // because it tells this plugging-in of the device from an earlier one.
  f.bus = {{"04b8:0202", 1, 4, node}};
  // Only the daemon's own identity is set; f.service keeps its default. A row about a root daemon
  // that also wants the service user judged has to set it.
  f.daemon = kService;
  f.unitState = "active";
  return f;
}

// One row of the table: a change to the healthy box and what must follow from it. The verdict and
// detail belong to the single line named by check, while exitStatus is for the whole report, so it
// also catches a side effect on some other line.
struct Case {
  const char* name;
  std::function<void(Facts&)> change;
  const char* check;  // the line that changes
  Verdict verdict;
  const char* detail;  // a part of its text
  int exitStatus;
};

// Each row starts from a fresh healthy(), so rows do not build on each other and their order is
// free. The limits are passed by one second: the stale row uses kStaleAfter + 1, and the stuck
// monitor adds the snapshot's own age of 3, which puts the poll kPollLateAfter + 1 seconds before
// the snapshot was written.
const Case kCases[] = {
    {"all well", [](Facts&) {}, "device 04b8:0202", Verdict::Ok, "last command print 12 bytes", 0},
    {"no snapshot",
     [](Facts& f) {
       // Both are changed, as there is no document when the file is missing. The next two rows
       // leave the healthy document in place, so there the verdict has to come from snapshotRead
       // alone.
       f.snapshotRead = SnapshotRead::Missing;
       f.snapshot = nullptr;
     },
     "daemon", Verdict::Problem, "no status snapshot", 2},
    {"snapshot unreadable", [](Facts& f) { f.snapshotRead = SnapshotRead::Unreadable; }, "daemon",
     Verdict::Problem, "cannot read", 2},
    {"snapshot damaged", [](Facts& f) { f.snapshotRead = SnapshotRead::Invalid; }, "daemon",
     Verdict::Problem, "damaged", 2},
    {"daemon gone", [](Facts& f) { f.daemonAlive = false; }, "daemon", Verdict::Problem,
     "pid 4242 is gone", 2},
    {"snapshot stale", [](Facts& f) { f.snapshot["writtenAt"] = at(kStaleAfter + 1); }, "daemon",
     Verdict::Problem, "has not written its status", 2},
    {"unit restarting", [](Facts& f) { f.unitState = "activating"; }, "unit", Verdict::Warning,
     "activating", 1},
    {"unit failed", [](Facts& f) { f.unitState = "failed"; }, "unit", Verdict::Problem, "failed",
     2},
    {"url from the environment",
     [](Facts& f) {
       // Both file flags go off, so the environment is the only source of the URL left, and that
       // is enough for Ok. The next row differs just in lacking it, and is a problem.
       f.envFilePresent = f.envFileHasUrl = false;
       f.environmentHasUrl = true;
     },
     "configuration", Verdict::Ok, "environment", 0},
    {"no .env", [](Facts& f) { f.envFilePresent = f.envFileHasUrl = false; }, "configuration",
     Verdict::Problem, ".env is missing", 2},
    {".env without url", [](Facts& f) { f.envFileHasUrl = false; }, "configuration",
     Verdict::Problem, "has no QUORVEL_CORE_API_URL", 2},
    {"awaiting approval, printed",
     [](Facts& f) {
       // A box that is not enrolled has no broker connection yet, so the state is changed along
       // with the stage. The expected exit status 1 also pins that "not started" does not count as
       // a problem here.
       f.snapshot["enrolment"]["stage"] = "awaiting approval";
       f.snapshot["broker"]["state"] = "not started";
     },
     "enrolment", Verdict::Warning, "activation code was printed", 1},
    {"awaiting approval, not printed",
     [](Facts& f) {
       f.snapshot["enrolment"]["stage"] = "awaiting approval";
       f.snapshot["enrolment"]["activationCodePrinted"] = false;
       f.snapshot["broker"]["state"] = "not started";
     },
     "enrolment", Verdict::Warning, "not printed yet", 1},
    {"enrolment refused",
     [](Facts& f) {
       // The same stage as in the two rows above, which are warnings; the error text is what
       // raises it to a problem.
       f.snapshot["enrolment"]["stage"] = "awaiting approval";
       f.snapshot["enrolment"]["lastError"] = "expired_token";
       f.snapshot["broker"]["state"] = "not started";
     },
     "enrolment", Verdict::Problem, "expired_token", 2},
    {"back end unhealthy", [](Facts& f) { f.snapshot["backEnd"]["healthy"] = false; }, "back end",
     Verdict::Problem, "unhealthy", 2},
    {"working directory full",
     [](Facts& f) {
       // healthy() has no "configFile", so this adds the key. The healthy document thereby also
       // covers a snapshot without it, which must not be held against the box.
       f.snapshot["configFile"] = {{"writable", false},
                                   {"lastError", "write quorvel.conf: No space left on device"},
                                   {"unsaved", true}};
     },
     "working directory", Verdict::Problem, "cannot be written: write quorvel.conf: No space", 2},
    {"back end not checked yet", [](Facts& f) { f.snapshot["backEnd"]["healthy"] = nullptr; },
     "back end", Verdict::Warning, "not checked", 1},
    {"broker unreachable",
     [](Facts& f) {
       f.snapshot["broker"]["state"] = "connecting";
       f.snapshot["broker"]["lastError"] = "connection refused";
     },
     "broker", Verdict::Problem, "connection refused", 2},
    {"broker blocks",
     [](Facts& f) {
       f.snapshot["broker"]["state"] = "blocked";
       f.snapshot["broker"]["blockedReason"] = "low on memory";
     },
     "broker", Verdict::Problem, "low on memory", 2},
    {"a queue without consumer",
     [](Facts& f) { f.snapshot["broker"]["queues"][1]["consuming"] = false; }, "broker",
     Verdict::Warning, "qv-1-04b8-0202", 1},
    {"no poll yet", [](Facts& f) { f.snapshot["usb"]["lastPollAt"] = ""; }, "usb", Verdict::Warning,
     "not been polled", 1},
    {"monitor stuck",
     [](Facts& f) { f.snapshot["usb"]["lastPollAt"] = at(3 + kPollLateAfter + 1); }, "usb",
     Verdict::Problem, "stuck", 2},
    {"no allow-list",
     [](Facts& f) {
       // A missing list is a problem, while the next row, where the list is present but empty, is
       // only a warning. The ids are cleared here too, since a file that is not there names none.
       f.allowListPresent = false;
       f.allowListIds.clear();
     },
     "allow-list", Verdict::Problem, "missing", 2},
    {"empty allow-list", [](Facts& f) { f.allowListIds.clear(); }, "allow-list", Verdict::Warning,
     "names no device", 1},
    {"device in use unplugged", [](Facts& f) { f.bus.clear(); }, "device 04b8:0202",
     Verdict::Warning, "not on the bus any more", 1},
    {"nothing attached at all",
     [](Facts& f) {
       // The row above empties just the bus: the snapshot still knows the printer, so its own line
       // says it is gone. With the peripherals empty as well, no single device is left to report
       // and the line is called "devices".
       f.bus.clear();
       f.snapshot["peripherals"] = json::array();
     },
     "devices", Verdict::Warning, "no allow-listed device is attached", 1},
    {"another allowed kind not attached", [](Facts& f) { f.allowListIds.push_back("06e5:0001"); },
     "device 06e5:0001", Verdict::Ok, "not attached", 0},
    {"node of root only (no udev rule)",
     [](Facts& f) { f.bus[0].node = {"/dev/bus/usb/001/004", true, 0664, 0, 0, "root:root 0664"}; },
     "device 04b8:0202", Verdict::Problem, "not readable and writable by the daemon", 2},
    {"node of the group without write", [](Facts& f) { f.bus[0].node.mode = 0640; },
     "device 04b8:0202", Verdict::Problem, "not readable and writable", 2},
    {"node open to all",
     [](Facts& f) { f.bus[0].node = {"/dev/bus/usb/001/004", true, 0666, 0, 0, "root:root 0666"}; },
     "device 04b8:0202", Verdict::Ok, "TM-T88V", 0},
    {"node missing", [](Facts& f) { f.bus[0].node.found = false; }, "device 04b8:0202",
     Verdict::Problem, "does not exist", 2},
    {"daemon as root, the service could not",
     [](Facts& f) {
       // Root can open the node whatever its mode, so the running daemon is fine. The service
       // user, neither owner nor in group 0, gets only the read bit of 0664, hence a warning and
       // not a problem.
       f.daemon = {0, 0, {}, "user root, group root"};
       f.service = kService;
       f.bus[0].node = {"/dev/bus/usb/001/004", true, 0664, 0, 0, "root:root 0664"};
     },
     "device 04b8:0202", Verdict::Warning, "only root can use it", 1},
    {"daemon as root, no service user",
     [](Facts& f) {
       // No service user is set, so there is nobody to warn about, and even a node of mode 0600 is
       // Ok for a root daemon.
       f.daemon = {0, 0, {}, "user root, group root"};
       f.bus[0].node = {"/dev/bus/usb/001/004", true, 0600, 0, 0, "root:root 0600"};
     },
     "device 04b8:0202", Verdict::Ok, "TM-T88V", 0},
    {"last command failed",
     [](Facts& f) { f.snapshot["peripherals"][0]["lastCommandError"] = "could not write data"; },
     "device 04b8:0202", Verdict::Warning, "could not write data", 1},
    {"device not taken by the daemon", [](Facts& f) { f.snapshot["peripherals"] = json::array(); },
     "device 04b8:0202", Verdict::Ok, "usable by the daemon", 0},
    {"device the daemon cannot open or read",
     [](Facts& f) {
       // The device is on the bus and its node is fine, but the daemon has not taken it. Without
       // the "unusable" entry this is the row "device not taken by the daemon", which is Ok; the
       // entry with the same bus and address makes it a problem.
       f.snapshot["peripherals"] = json::array();
       f.snapshot["usb"]["unusable"] = {{{"id", "04b8:0202"},
                                         {"bus", 1},
                                         {"address", 4},
                                         {"error", "manufacturer of 04b8:0202: Pipe error"},
                                         {"since", at(30)}}};
     },
     "device 04b8:0202", Verdict::Problem, "the daemon cannot use it", 2},
    {"device the daemon ignores for its device class",
     [](Facts& f) {
       f.snapshot["peripherals"] = json::array();
       f.snapshot["usb"]["ignored"] = {{{"id", "04b8:0202"},
                                        {"bus", 1},
                                        {"address", 4},
                                        {"reason", "device class 255 (vendor-specific): ..."},
                                        {"since", at(30)}}};
     },
     "device 04b8:0202", Verdict::Problem, "the daemon ignores it", 2},
    {"unusable before a replug, fine now",
     [](Facts& f) {
       // Address 3, while the device on the bus has address 4: the entry is about an earlier
       // plugging-in and must not spoil the line of the device as it is now.
       f.snapshot["usb"]["unusable"] = {{{"id", "04b8:0202"},
                                         {"bus", 1},
                                         {"address", 3},
                                         {"error", "open 04b8:0202: Access denied"},
                                         {"since", at(30)}}};
     },
     "device 04b8:0202", Verdict::Ok, "TM-T88V", 0},
};

// Runs each row the same way: build the healthy facts, apply the change, judge, find the named
// line, then compare. A new condition needs a new row and no new code.
TEST(DoctorJudge, VerdictPerCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Facts facts = healthy();
    c.change(facts);
    const auto checks = Judge(facts);
    const Check* found = nullptr;
    for (const auto& check : checks) {
      // Points into checks, which outlives the pointer. There is no break, so if two lines had the
      // same name the last one would be compared.
      if (check.name == c.check) found = &check;
    }
    // ASSERT and not EXPECT, because the lines below dereference found. It ends the whole test, so
    // the rows after a missing line are not run.
    ASSERT_NE(found, nullptr) << "no line " << c.check << "\n" << HumanReport(facts, checks);
    EXPECT_EQ(found->verdict, c.verdict) << HumanReport(facts, checks);
    EXPECT_NE(found->detail.find(c.detail), std::string::npos) << found->detail;
    // A rule for every row that ends in a problem: the line must also tell the reader what to do
    // about it.
    if (found->verdict == Verdict::Problem) {
      EXPECT_FALSE(found->remedy.empty());
    }
    EXPECT_EQ(ExitStatus(checks), c.exitStatus) << HumanReport(facts, checks);
  }
}

// The class is chosen first and then only its bits count, as in the kernel: owner, else group,
// else others. So 0066 owned by 1000 is refused, though group and others could read and write, and
// 0606 with group 20 is refused in spite of the bits for others.
TEST(DoctorJudge, OwnerBitsDecideForTheOwnerAndGroupBitsForMembers) {
  // Group 20 is only a supplementary group, so the rows with group 20 pass or fail by the groups
  // list and not by the primary gid.
  const Identity who{1000, 1000, {1000, 20}, ""};
  struct {
    unsigned mode;
    uid_t owner;
    gid_t group;
    bool canOpen;
  } const cases[] = {
      {0600, 1000, 0, true},     {0066, 1000, 0, false},  // owner: only the owner bits count
      {0060, 0, 20, true},       {0606, 0, 20, false},    // a supplementary group
      {0006, 0, 0, true},        {0660, 0, 0, false},     // others
      {0000, 1000, 1000, false},
  };
  for (const auto& c : cases) {
    Node node{"n", true, c.mode, c.owner, c.group, ""};
    EXPECT_EQ(CanOpen(node, who), c.canOpen)
        << std::oct << c.mode << " " << c.owner << ":" << c.group;
  }
}

TEST(DoctorJudge, ReportsNameEveryCheckAndTheWorstVerdict) {
  Facts facts = healthy();
  // One fault and nothing else, so the counts in the verdict line are exact: 1 problem, 0
  // warnings.
  facts.snapshot["backEnd"]["healthy"] = false;
  const auto checks = Judge(facts);
  const std::string human = HumanReport(facts, checks);
  EXPECT_NE(human.find("problem  back end"), std::string::npos) << human;
  EXPECT_NE(human.find("-> check the box's network"), std::string::npos) << human;
  EXPECT_NE(human.find("verdict: problem (1 problem, 0 warnings)"), std::string::npos) << human;
  const json report = JsonReport(facts, checks);
  EXPECT_EQ(report["verdict"], "problem");
  EXPECT_EQ(report["exitStatus"], 2);
  // The JSON must carry the lines that are Ok as well, one entry for each check, with the daemon
  // first.
  EXPECT_EQ(report["checks"].size(), checks.size());
  EXPECT_EQ(report["checks"][0]["check"], "daemon");
}

// A box asked through the broker: its answer to "status" stands in for the snapshot and the bus;
// nothing of this machine (files, nodes, unit) is judged.
TEST(DoctorJudge, JudgesTheAnswerOfABoxAskedThroughTheBroker) {
  // The answer has the shape of the snapshot, so the healthy one serves as its base; the fields
  // added below are those healthy() does not have.
  json status = healthy().snapshot;
  // 7260 seconds are 2 hours and 1 minute; the line is expected to say "up 2 h".
  status["process"]["uptimeSeconds"] = 7260;
  // Stands in for the allow-list file, which lies on the other box. The second id has no
  // peripheral entry, only the "unusable" one below.
  status["allowList"] = {{"present", true}, {"entries", {"04b8:0202", "0a5f:011c"}}};
  // The peripheral's status is still "AVAILABLE"; what the printer says about itself is what
  // lowers its line to a warning.
  status["peripherals"][0]["printer"] = {{"readiness", "out of paper"}, {"canPrint", false}};
  status["usb"]["unusable"] = {{{"id", "0a5f:011c"},
                                {"bus", 1},
                                {"address", 5},
                                {"error", "open: Permission denied"},
                                {"since", at(30)}}};
  const Facts remote = RemoteFacts("qv-1", "qv-1-quorvel", status, kNow);
  const auto checks = Judge(remote);
  // Returns null for a line that is not there, which the test uses both ways: as a guard before a
  // line is read, and as the proof that "configuration" and "unit" are left out.
  const auto find = [&](const std::string& name) -> const Check* {
    for (const auto& check : checks)
      if (check.name == name) return &check;
    return nullptr;
  };
  ASSERT_NE(find("daemon"), nullptr);
  EXPECT_EQ(find("daemon")->verdict, Verdict::Ok) << find("daemon")->detail;
  EXPECT_NE(find("daemon")->detail.find("up 2 h"), std::string::npos) << find("daemon")->detail;
  EXPECT_EQ(find("configuration"), nullptr) << "the box's files are not looked at";
  EXPECT_EQ(find("unit"), nullptr);
  ASSERT_NE(find("device 04b8:0202"), nullptr);
  EXPECT_EQ(find("device 04b8:0202")->verdict, Verdict::Warning);
  EXPECT_NE(find("device 04b8:0202")->detail.find("out of paper"), std::string::npos);
  ASSERT_NE(find("device 0a5f:011c"), nullptr);
  EXPECT_EQ(find("device 0a5f:011c")->verdict, Verdict::Problem);
  EXPECT_NE(find("device 0a5f:011c")->detail.find("Permission denied"), std::string::npos);
  // One device line is a warning and the other a problem; the worse one decides the exit status.
  EXPECT_EQ(ExitStatus(checks), 2);
  const std::string human = HumanReport(remote, checks);
  EXPECT_NE(human.find("quorvel doctor: box qv-1 (status the answer on qv-1-quorvel)"),
            std::string::npos)
      << human;

  // An answer that is not a document is a damaged one.
  const auto damaged = Judge(RemoteFacts("qv-1", "qv-1-quorvel", json(), kNow));
  // Index 0 relies on the daemon's line coming first, the order the report test above also checks.
  EXPECT_EQ(damaged[0].verdict, Verdict::Problem);
  EXPECT_NE(damaged[0].detail.find("damaged"), std::string::npos) << damaged[0].detail;
}

// The whole text has to match. An empty stamp gives no time at all, the case of a "lastPollAt"
// that was never filled in, and text after the "Z" is refused and not ignored.
TEST(DoctorJudge, ParsesOnlyItsOwnTimeStamps) {
  EXPECT_EQ(ParseTime("2027-01-15T08:00:00Z"), kNow);
  EXPECT_EQ(ParseTime(""), std::nullopt);
  EXPECT_EQ(ParseTime("2027-01-15 08:00:00"), std::nullopt);
  EXPECT_EQ(ParseTime("2027-01-15T08:00:00Zjunk"), std::nullopt);
}

// What a printer said about itself, on its device line: the status it could not tell says why.
TEST(DoctorJudge, APrintersLineSaysWhyItsStatusIsUnknown) {
  struct PrinterCase {
    json printer;
    Verdict verdict;
    std::string said;
  };
  // An unknown status alone stays Ok; only a state such as "out of paper" lowers the verdict. The
  // third row shows that the DLE EOT remark also appears when the port status gave a definite
  // "ready".
  const std::vector<PrinterCase> cases{
      {{{"readiness", "unknown"}, {"source", "port status"}, {"portStatusTrusted", false}},
       Verdict::Ok,
       "printer unknown (its port status has not said \"no error\" since it was plugged in)"},
      {{{"readiness", "unknown"}, {"source", "none"}, {"answersDleEot", false}},
       Verdict::Ok,
       "printer unknown (it does not answer DLE EOT)"},
      {{{"readiness", "ready"}, {"source", "port status"}, {"answersDleEot", false}},
       Verdict::Ok,
       "printer ready (it does not answer DLE EOT)"},
      {{{"readiness", "out of paper"}, {"source", "DLE EOT"}},
       Verdict::Warning,
       "printer out of paper"},
  };
  for (const PrinterCase& c : cases) {
    json status = healthy().snapshot;
    // The allow-list has to come with the answer, since healthy() keeps it outside the snapshot.
    status["allowList"] = {{"present", true}, {"entries", {"04b8:0202"}}};
    status["peripherals"][0]["printer"] = c.printer;
    const auto checks = Judge(RemoteFacts("qv-1", "qv-1-quorvel", status, kNow));
    const Check* device = nullptr;
    for (const auto& check : checks)
      if (check.name == "device 04b8:0202") device = &check;
    ASSERT_NE(device, nullptr) << c.printer.dump();
    EXPECT_EQ(device->verdict, c.verdict) << device->detail;
    // The leading "; " pins that the printer's text follows other text on the line as a part of
    // its own.
    EXPECT_NE(device->detail.find("; " + c.said), std::string::npos) << device->detail;
  }
}

}  // namespace
}  // namespace quorvel::ctl::doctor
