// What the doctor looks at: the daemon's files, its status snapshot, the USB bus and systemd.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "common/files.hpp"
#include "discovery/discovery.hpp"
#include "doctor.hpp"
#include "usb/usb.hpp"

namespace quorvel::ctl::doctor {
namespace {

using nlohmann::json;

// stat follows symbolic links, so a link to a directory counts; a missing path or any other stat
// failure reads as no directory.
bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The file's content; none when it cannot be read. The files the doctor reads are small: a
// larger one counts as unreadable.
std::optional<std::string> readFile(const std::string& path) {
  // The limit, 16u << 20, is 16 MiB (16777216 bytes).
  auto content = ReadFile(path, 16u << 20);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// An id without a passwd entry is shown as its number, so uid 1000 may read "1000". The name is
// copied into the string at once because getpwuid returns storage that a later call may overwrite.
std::string userName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

std::string labelOf(uid_t uid, gid_t gid) {
  return fmt::format("user {}, group {}", userName(uid), groupName(gid));
}

std::optional<Identity> serviceUser() {
  const passwd* entry = ::getpwnam(kServiceUser);
  if (entry == nullptr) return std::nullopt;
  Identity who{entry->pw_uid, entry->pw_gid, {}, labelOf(entry->pw_uid, entry->pw_gid)};
  // count goes in as the room in the array and comes back as the number of groups. With more than
  // 64 groups getgrouplist returns -1 and who.groups stays empty, leaving the primary group alone
  // to count.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) >= 0) {
    groups.resize(static_cast<std::size_t>(count));
    who.groups = groups;
  }
  return who;
}

Identity ourselves() {
  Identity who{::geteuid(), ::getegid(), {}, labelOf(::geteuid(), ::getegid())};
  // Asking with size 0 returns only the number of groups. The max keeps a failure (-1) from
  // turning into a huge size.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, count)));
  who.groups = groups;
  return who;
}

// A line "QUORVEL_CORE_API_URL=<something>" (export and spaces allowed) in the env file.
bool namesUrl(const std::string& text) {
  // Worked example: the line export QUORVEL_CORE_API_URL = "abc" loses "export ", its name is
  // trimmed of the space before the equals sign, and its value becomes abc", which is not empty,
  // so the answer is true.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    // For a blank name find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole name is
    // erased and cannot match.
    name.erase(name.find_last_not_of(" \t") + 1);
    std::string value = line.substr(equals + 1);
    // A value of only blanks and quotes, such as "", yields npos; the min turns that into the full
    // length and the value ends up empty, so it does not count as a URL.
    value.erase(0, std::min(value.size(), value.find_first_not_of(" \t\"'")));
    if (name == "QUORVEL_CORE_API_URL" && !value.empty()) return true;
  }
  return false;
}

// Bus 1, address 7 gives /dev/bus/usb/001/007. When stat fails the node carries just this path,
// with found still false.
Node nodeAt(int bus, int address) {
  Node node;
  node.path = fmt::format("/dev/bus/usb/{:03d}/{:03d}", bus, address);
  struct stat info {};
  if (::stat(node.path.c_str(), &info) != 0) return node;
  node.found = true;
  // The mask drops the file type: a character device's 020660 becomes 0660.
  node.mode = info.st_mode & 07777;
  node.owner = info.st_uid;
  node.group = info.st_gid;
  node.label =
      fmt::format("{}:{} {:04o}", userName(info.st_uid), groupName(info.st_gid), node.mode);
  return node;
}

void lookAtBus(Facts& facts) {
  // With nothing allow-listed the bus is not touched, so busError stays empty.
  if (facts.allowListIds.empty()) return;
  auto context = usb::Context::Open();
  if (!context) {
    facts.busError = context.error().Text();
    return;
  }
  // Nothing is opened: the descriptors and places come from sysfs.
  (*context)->OpenDevices([&](const usb::DeviceDescriptor& d) {
    // Ids are compared as text, in lower-case hex padded to four digits: vendor 0x4b8 and product
    // 0x202 give "04b8:0202".
    const std::string id = fmt::format("{:04x}:{:04x}", d.vendorId, d.productId);
    for (const auto& allowed : facts.allowListIds) {
      if (allowed != id) continue;
      facts.bus.push_back({id, d.busNumber, d.deviceAddress, nodeAt(d.busNumber, d.deviceAddress)});
    }
    return false;
  });
}

// systemd's state of the unit, when systemd runs and has it loaded.
std::optional<std::string> unitState() {
  // This directory exists only when systemd is the running init.
  if (!isDirectory("/run/systemd/system")) return std::nullopt;
  FILE* pipe =
      ::popen("systemctl show --property=LoadState,ActiveState quorvel.service 2>/dev/null", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  ::pclose(pipe);
  // systemctl show also answers for a unit it does not know, with another LoadState, so the state
  // counts only after this test.
  if (output.find("LoadState=loaded") == std::string::npos) return std::nullopt;
  const auto at = output.find("ActiveState=");
  if (at == std::string::npos) return std::nullopt;
  // "ActiveState=" is 12 characters long; what follows up to the line's end is the state, e.g.
  // "active".
  std::string state = output.substr(at + 12);
  return state.substr(0, state.find('\n'));
}

}  // namespace

// Failures become facts instead of errors. The order matters: the allow-list is read before
// lookAtBus, which filters by it, and the snapshot before the daemon's identity, which it may
// replace.
Facts Gather(const Options& options) {
  Facts facts;
  facts.now = std::time(nullptr);
  facts.dir = !options.dir.empty() ? options.dir : isDirectory(kDefaultDir) ? kDefaultDir : ".";
  const std::string runtimeDir = !options.runtimeDir.empty()       ? options.runtimeDir
                                 : isDirectory(kDefaultRuntimeDir) ? kDefaultRuntimeDir
                                                                   : facts.dir;
  facts.snapshotPath = runtimeDir + "/status.json";

  if (auto text = readFile(facts.snapshotPath)) {
    facts.snapshot = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, broken JSON parses to a discarded value, which is no object either, so
    // one test catches both damaged text and a valid array or number.
    facts.snapshotRead = facts.snapshot.is_object() ? SnapshotRead::Ok : SnapshotRead::Invalid;
    if (!facts.snapshot.is_object()) facts.snapshotError = "not a JSON object";
  } else {
    struct stat info {};
    const bool exists = ::stat(facts.snapshotPath.c_str(), &info) == 0;
    facts.snapshotRead = exists ? SnapshotRead::Unreadable : SnapshotRead::Missing;
    if (exists) facts.snapshotError = "permission denied";
  }

  if (auto env = readFile(facts.dir + "/.env")) {
    facts.envFilePresent = true;
    facts.envFileHasUrl = namesUrl(*env);
  }
  const char* url = std::getenv("QUORVEL_CORE_API_URL");
  // A variable that is set but empty counts as absent.
  facts.environmentHasUrl = url != nullptr && *url != '\0';

  if (auto list = readFile(facts.dir + "/allowed_peripherals.txt")) {
    facts.allowListPresent = true;
    facts.allowListIds = discovery::AllowListIds(*list);
  }

  const auto service = serviceUser();
  facts.daemon = service ? *service : ourselves();
  if (facts.snapshotRead == SnapshotRead::Ok) {
    const json process = facts.snapshot.value("process", json::object());
    // uid and gid must both be there as unsigned numbers; otherwise the identity chosen above
    // stands.
    if (process.value("uid", json()).is_number_unsigned() &&
        process.value("gid", json()).is_number_unsigned()) {
      Identity who;
      who.uid = process["uid"].get<uid_t>();
      who.gid = process["gid"].get<gid_t>();
      for (const auto& gid : process.value("groups", json::array())) {
        if (gid.is_number_unsigned()) who.groups.push_back(gid.get<gid_t>());
      }
      who.label = labelOf(who.uid, who.gid);
      facts.daemon = who;
    }
    if (process.contains("pid") && process["pid"].is_number_integer()) {
      const pid_t pid = process["pid"].get<pid_t>();
      // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
      // does, under another user. The pid > 0 test matters because kill gives 0 and negative
      // numbers a meaning for process groups.
      facts.daemonAlive = pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    }
  }
  if (facts.daemon.uid == 0 && service) facts.service = service;

  lookAtBus(facts);
  // For any other directory unitState stays none, and Judge then leaves the unit out.
  if (facts.dir == kDefaultDir) facts.unitState = unitState();
  return facts;
}

}  // namespace quorvel::ctl::doctor
