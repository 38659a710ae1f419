#pragma once
// `quorvelctl doctor`: a technician's view of a box in one command. Gathering (files, the USB
// bus, systemd) is kept apart from judging: Judge is a pure function of the gathered facts, so
// every verdict can be tested from a table.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace quorvel::ctl::doctor {

inline constexpr const char* kDefaultDir = "/var/lib/quorvel";
inline constexpr const char* kDefaultRuntimeDir = "/run/quorvel";
inline constexpr const char* kServiceUser = "quorvel";
// A running daemon rewrites its snapshot at least once a minute.
inline constexpr std::time_t kStaleAfter = 150;
// It polls the bus every 5 s; a poll this much older than the snapshot means a stuck monitor.
inline constexpr std::time_t kPollLateAfter = 30;

enum class Verdict { Ok = 0, Warning = 1, Problem = 2 };
const char* VerdictText(Verdict verdict);  // "ok", "warning", "problem"

struct Check {
  std::string name;  // "daemon", "back end", "device 04b8:0202", ...
  Verdict verdict = Verdict::Ok;
  std::string detail;
  std::string remedy;  // what to do; set for every problem
};

// Whose access to a device node counts.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string label;  // "user quorvel, group quorvel" / "uid 1000, gid 1000"
};

struct Node {
  std::string path;  // /dev/bus/usb/BBB/DDD
  bool found = false;
  unsigned mode = 0;  // permission bits
  uid_t owner = 0;
  gid_t group = 0;
  std::string label;  // "root:quorvel 0660"
};

struct BusDevice {
  std::string id;  // "04b8:0202"
  int bus = 0;
  int address = 0;
  Node node;
};

enum class SnapshotRead { Ok, Missing, Unreadable, Invalid };

struct Facts {
  std::time_t now = 0;
  std::string dir;  // the daemon's working directory looked at ("box <uid>" when remote)
  // The facts came from the box's answer to "status" through the broker: nothing on this
  // machine was looked at (no files, no device nodes, no unit).
  bool remote = false;

  std::string snapshotPath;
  SnapshotRead snapshotRead = SnapshotRead::Missing;
  std::string snapshotError;
  nlohmann::json snapshot;          // when Ok
  std::optional<bool> daemonAlive;  // the snapshot's pid exists (none without a pid)

  bool envFilePresent = false;
  bool envFileHasUrl = false;
  bool environmentHasUrl = false;

  bool allowListPresent = false;
  std::vector<std::string> allowListIds;

  std::vector<BusDevice> bus;  // the allow-listed devices on the bus
  std::string busError;        // the bus could not be looked at

  Identity daemon;                  // from the snapshot; else the service user; else ours
  std::optional<Identity> service;  // the service user, when the daemon runs as root

  std::optional<std::string> unitState;  // systemd's ActiveState, when it runs the unit
};

// The node can be read and written under `who`, by the permission bits alone (as the kernel
// decides for a process that is not root: owner bits, else group bits, else the others').
bool CanOpen(const Node& node, const Identity& who);

std::vector<Check> Judge(const Facts& facts);

// 0 all ok, 1 with a warning, 2 with a problem.
int ExitStatus(const std::vector<Check>& checks);
std::string HumanReport(const Facts& facts, const std::vector<Check>& checks);
nlohmann::json JsonReport(const Facts& facts, const std::vector<Check>& checks);

// The text under `key` of a JSON object; empty when `object` is no object or the key holds no text.
std::string TextOf(const nlohmann::json& object, const char* key);

// "2026-12-16T16:20:00Z" as seconds since the epoch; none for anything else.
std::optional<std::time_t> ParseTime(const std::string& text);

struct Options {
  std::string dir;         // empty: kDefaultDir when it exists, else "."
  std::string runtimeDir;  // empty: kDefaultRuntimeDir when it exists, else the dir
};
Facts Gather(const Options& options);

// The facts a box tells of itself in its answer to "status" on its queue `queue`, judged at
// `now`: the answer stands in for the snapshot, its peripherals and unusable devices for the
// bus (their device nodes unseen).
Facts RemoteFacts(const std::string& boxUid, const std::string& queue, const nlohmann::json& status,
                  std::time_t now);

}  // namespace quorvel::ctl::doctor
