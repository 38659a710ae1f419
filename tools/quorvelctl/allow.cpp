/*
 * Adds one USB device id to the agent's allow-list and to a local udev rules file, or takes it out
 * of both, and has udev apply the change. RunAllow parses the arguments and calls allow(), which
 * locks the directories, reads both files and only then writes. The new contents come from text
 * functions that touch no file, so an edit is worked out in full before anything is replaced. The
 * order of the two files matters and is reversed for a removal. Errors travel up as Status to
 * RunAllow, which turns them into a message and an exit status.
 */
#include "allow.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/durable_file.hpp"
#include "common/files.hpp"
#include "discovery/discovery.hpp"

namespace quorvel::ctl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllowListName = "allowed_peripherals.txt";  // as the agent reads it
// 1 MiB. A larger file is refused, not cut short, because a rewrite from partial content would
// lose the rest.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// These values are promised to callers in the help text below.
enum AllowExit : int { kDone = 0, kFailed = 1, kBadUsage = 2 };

const char* kHelp = R"(usage: quorvelctl allow [--remove] [--dir DIR] [--rules-dir DIR] VID:PID

Lets the agent drive the USB device VID:PID (four hex digits each, e.g. 0416:5011): adds the id
to the agent's allow-list (DIR/allowed_peripherals.txt) and a rule to the local udev rules file
(RULES_DIR/61-quorvel-local.rules) that makes the device's node readable and writable by the
group quorvel, then reloads udev and re-applies its rules to the device if it is plugged in.
Run it as root. The agent reads its allow-list at every USB poll (every 5 s): no restart needed.
Running it again changes nothing; the allow-list's other lines are kept as they are.

  --remove         undo: the id leaves the allow-list and the local rules file
  --dir DIR        the agent's working directory (default /var/lib/quorvel)
  --rules-dir DIR  where the local rules file is (default /etc/udev/rules.d)

udev is reloaded with the first udevadm on PATH; without one, or with udev not running (a
chroot, an image build), the files are written and the rule applies when udev starts.

Exit status: 0 done (or nothing to do), 1 a file or udev failed, 2 bad command line.
)";

// Spelled out as ranges because isxdigit must not be given a negative char.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `text` still names a device for the agent.
bool hasAnyId(std::string_view text) {
  // The predicate accepts whatever id it is offered, so the result tells whether the scan came
  // upon one at all.
  return discovery::ScanAllowList(text, [](std::string_view) { return true; });
}

// Returns a view into `line`. Stripping '\r' lets a rule in a file with CRLF line ends compare
// equal to the one generated here.
std::string_view trimmed(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// The lines of `content`, each without its '\n'; a last line without one is kept as it is.
std::vector<std::string_view> lines(std::string_view content) {
  // The views point into `content`, which must outlive them. "a\nb\n" gives "a" and "b" with no
  // empty line after them, so callers must remember the final newline separately and pass it to
  // joined().
  std::vector<std::string_view> out;
  while (!content.empty()) {
    const auto end = content.find('\n');
    out.push_back(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& kept, bool finalNewline) {
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out += kept[i];
    if (i + 1 < kept.size() || finalNewline) out += '\n';
  }
  return out;
}

// ---- files ----

// The content of `file`; an empty one when it does not exist.
Result<std::string> readFile(const fs::path& file) {
  // Only a missing file counts as empty. If any other failure did too, the rewrite that follows
  // would replace the existing lines with the new one alone.
  auto content = ReadFile(file, kMaxFileBytes);
  if (content) return content;
  switch (content.error().Code()) {
    case ErrorCode::NotFound:
      return std::string();
    case ErrorCode::TooLarge:
      return Fail(
          fmt::format("{} is larger than {} bytes: not touched", file.string(), kMaxFileBytes),
          ErrorCode::Io);
    default:
      return content;  // "open <file>: <reason>", "read <file>: <reason>"
  }
}

// The access a rewrite keeps: the file's own; for a new file `mode`, and the owner and group of
// `ownerFrom` when given (the agent's directory, so that the agent can read what root wrote).
FileAccess accessFor(const fs::path& file, mode_t mode, const fs::path& ownerFrom = {}) {
  struct stat info {};
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode holds as well.
  if (::stat(file.c_str(), &info) == 0) return {info.st_mode & 07777, info.st_uid, info.st_gid};
  FileAccess access;
  access.mode = mode;
  if (!ownerFrom.empty() && ::stat(ownerFrom.c_str(), &info) == 0) {
    access.owner = info.st_uid;
    access.group = info.st_gid;
  }
  return access;
}

Status removeFile(const fs::path& file) {
  // A file that is already gone counts as removed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Fail(fmt::format("remove {}: {}", file.string(), std::strerror(errno)), ErrorCode::Io);
  }
  // Syncing the directory makes the removal last through a crash. The result is not checked: the
  // file is already gone from the directory by then.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Holds an exclusive lock on a directory: two runs at once never lose each other's edit.
class DirLock {
 public:
  static Result<DirLock> Take(const fs::path& dir) {
    // An flock belongs to the open file, which a forked child shares. Close-on-exec keeps udevadm
    // from holding the lock on after this program has let go.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return Fail(
          fmt::format("cannot open the directory {}: {}", dir.string(), std::strerror(errno)),
          ErrorCode::Io);
    }
    // Waits for as long as another run holds the lock; a signal only starts the wait again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("cannot lock {}: {}", dir.string(), std::strerror(err)),
                  ErrorCode::Io);
    }
    return DirLock(fd);
  }
  // The source is left with -1, so its destructor closes nothing and the lock is released just
  // once.
  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

// ---- udev ----

std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Used when PATH is not set at all.
  std::string_view rest = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    // Without a colon the position is npos, and substr then takes all that is left: the last
    // entry.
    const std::string dir(rest.substr(0, colon));
    // Run as root: never a program from the current directory (an empty or relative entry).
    const std::string candidate = dir + "/" + program;
    if (dir.starts_with('/') && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Runs `program` with `args` (no shell); its exit status, or -1 when it could not run.
int run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers are taken only once argv has its final size, since a growing vector would move
  // the strings.
  for (auto& arg : argv)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // Lines still in the buffer go out now, so they appear ahead of whatever udevadm prints.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execv(program.c_str(), pointers.data());
    // Reached only when execv fails. _exit leaves the parent's exit handlers and copied stdio
    // buffers alone; 127 is the shell's status for a command it cannot find.
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reloads udev's rules and re-applies them to the device `id`, if it is plugged in. False when
// udev runs but could not be told.
bool applyRules(const std::string& id) {
  const std::string udevadm = findOnPath("udevadm");
  if (udevadm.empty()) {
    std::printf("udevadm not found: udev not reloaded; the rule applies when udev starts\n");
    return true;
  }
  if (run(udevadm, {"control", "--reload"}) != 0) {
    // Looked at only after a failed reload, to tell a udev that is not running, which is fine,
    // from one that refused.
    if (!fs::exists("/run/udev/control")) {
      std::printf("udev is not running here: the rule applies when it starts\n");
      return true;
    }
    std::fprintf(stderr, "quorvelctl: udevadm control --reload failed\n");
    return false;
  }
  // "change", as the package's own scripts do: udev re-applies the node's mode and group without
  // announcing the device anew to everything that listens for new devices.
  const std::vector<std::string> trigger{"trigger",
                                         "--action=change",
                                         "--subsystem-match=usb",
                                         "--property-match=DEVTYPE=usb_device",
                                         "--attr-match=idVendor=" + id.substr(0, 4),
                                         "--attr-match=idProduct=" + id.substr(5, 4)};
  if (run(udevadm, trigger) != 0) {
    std::fprintf(stderr, "quorvelctl: udevadm trigger failed for %s\n", id.c_str());
    return false;
  }
  // No failure: the rules are loaded and the trigger was sent, and only the wait of up to 10 s ran
  // out.
  if (run(udevadm, {"settle", "--timeout=10"}) != 0) {
    std::printf("udev has not settled yet: the device may take a moment\n");
  }
  std::printf("udev rules reloaded and applied to %s (if it is plugged in)\n", id.c_str());
  return true;
}

// What parse() found. The id is in lower case, and empty when help was asked for.
struct Options {
  bool remove = false;
  fs::path dir = kDefaultWorkDir;
  fs::path rulesDir = kDefaultRulesDir;
  std::string id;
};

// Goes through all arguments before it judges the id, so options may stand on either side of it. A
// bad option fails even when help was asked for as well.
Result<Options> parse(const std::vector<std::string>& args, bool& help) {
  Options options;
  std::vector<std::string> positional;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is positional, and so is an empty argument, which ParseDeviceId then
    // refuses by name.
    if (ended || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      ended = true;
    } else if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--remove") {
      options.remove = true;
    } else {
      // Takes both "--dir=X" and "--dir X". Without '=' the name is the whole argument.
      const auto eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      if (name != "--dir" && name != "--rules-dir") {
        return Fail(fmt::format("allow: unknown option {}", name), ErrorCode::InvalidArgument);
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is the value even if it starts with '-', and the increment keeps the
        // loop from reading it again.
        value = args[++i];
      } else {
        return Fail(fmt::format("allow: {} needs a value", name), ErrorCode::InvalidArgument);
      }
      if (value.empty()) {
        return Fail(fmt::format("allow: {} needs a directory", name), ErrorCode::InvalidArgument);
      }
      (name == "--dir" ? options.dir : options.rulesDir) = value;
    }
  }
  // Help needs no id, so it returns before the positional arguments are counted.
  if (help) return options;
  if (positional.size() != 1) {
    return Fail("usage: quorvelctl allow [--remove] [--dir DIR] [--rules-dir DIR] VID:PID",
                ErrorCode::InvalidArgument);
  }
  QUORVEL_TRY_ASSIGN(auto id, ParseDeviceId(positional[0]));
  options.id = id;
  return options;
}

Status checkDirectory(const fs::path& dir, const char* what, const char* hint) {
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be looked at is reported
  // like one that is no directory.
  if (!fs::is_directory(dir, error)) {
    return Fail(fmt::format("{} {} is not a directory ({})", what, dir.string(), hint),
                ErrorCode::NotFound);
  }
  return {};
}

Status allow(const Options& options) {
  QUORVEL_TRY(
      checkDirectory(options.dir, "the agent's working directory", "is quorvel installed?"));
  QUORVEL_TRY(checkDirectory(options.rulesDir, "the udev rules directory", "is udev installed?"));
  // Locked before the files are read and held until the function returns. A second run therefore
  // waits, then reads what the first one wrote.
  QUORVEL_TRY_ASSIGN(auto dirLock, DirLock::Take(options.dir));
  // One lock when both are the same directory (a second flock of it here would wait forever).
  std::error_code error;
  // Optional because the second lock is not always taken.
  std::optional<Result<DirLock>> rulesLock;
  if (!fs::equivalent(options.dir, options.rulesDir, error)) {
    rulesLock.emplace(DirLock::Take(options.rulesDir));
    if (!*rulesLock) return Fail(rulesLock->error());
  }

  const fs::path listFile = options.dir / kAllowListName;
  const fs::path rulesFile = options.rulesDir / kLocalRulesFileName;
  // Both files are read before either is written, so one that is unreadable or too large stops the
  // run with nothing changed.
  QUORVEL_TRY_ASSIGN(auto list, readFile(listFile));
  QUORVEL_TRY_ASSIGN(auto rules, readFile(rulesFile));
  const std::string& id = options.id;

  if (!options.remove) {
    // The rule first: once the agent sees the id it opens the device at once.
    if (RulesHave(rules, id)) {
      std::printf("%s already has a rule in %s\n", id.c_str(), rulesFile.c_str());
    } else {
      QUORVEL_TRY(ReplaceFile(rulesFile, RulesWith(rules, id), accessFor(rulesFile, 0644)));
      std::printf("%s: rule added to %s\n", id.c_str(), rulesFile.c_str());
    }
    // Runs even when the rule was already there, so a repeated call can finish a run whose reload
    // failed. On failure it stops short of the allow-list, and an id that is not listed yet stays
    // out of it.
    if (!applyRules(id)) return Fail("udev could not be reloaded", ErrorCode::Io);
    if (AllowListHas(list, id)) {
      std::printf("%s is already in %s\n", id.c_str(), listFile.c_str());
    } else {
      QUORVEL_TRY(
          ReplaceFile(listFile, AllowListWith(list, id), accessFor(listFile, 0640, options.dir)));
      std::printf("%s added to %s\n", id.c_str(), listFile.c_str());
    }
    std::printf(
        "The agent reads its allow-list at every USB poll: it takes %s up within a few "
        "seconds, no restart needed.\n",
        id.c_str());
    return {};
  }

  // Removal: the agent lets go first, then the device goes back to udev's defaults.
  if (AllowListHas(list, id)) {
    QUORVEL_TRY(
        ReplaceFile(listFile, AllowListWithout(list, id), accessFor(listFile, 0640, options.dir)));
    std::printf("%s removed from %s\n", id.c_str(), listFile.c_str());
  } else {
    std::printf("%s is not in %s\n", id.c_str(), listFile.c_str());
  }
  if (RulesHave(rules, id)) {
    const std::string rest = RulesWithout(rules, id);
    // With no rule left the file goes away altogether; otherwise it keeps its access.
    QUORVEL_TRY(rest.empty() ? removeFile(rulesFile)
                             : ReplaceFile(rulesFile, rest, accessFor(rulesFile, 0644)));
    std::printf("%s: rule removed from %s\n", id.c_str(), rulesFile.c_str());
  } else {
    std::printf("%s has no rule in %s\n", id.c_str(), rulesFile.c_str());
  }
  // Done even if no rule was found, so that a removal whose reload failed can be repeated.
  if (!applyRules(id)) return Fail("udev could not be reloaded", ErrorCode::Io);
  std::printf("The agent lets go of %s at its next USB poll.\n", id.c_str());
  return {};
}

}  // namespace

Result<std::string> ParseDeviceId(std::string_view text) {
  // The size is checked first, so text[4] exists whenever it is read.
  bool valid = text.size() == 9 && text[4] == ':';
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    if (i != 4 && !isHex(text[i])) valid = false;
  }
  if (!valid) {
    // Quoted for the operator, but never raw control bytes.
    std::string shown;
    // At most 40 characters of the input are shown.
    for (const char c : text.substr(0, 40)) {
      shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return Fail(fmt::format("allow: \"{}\" is no device id: VID:PID wants four hex digits each, "
                            "e.g. 04b8:0202",
                            shown),
                ErrorCode::InvalidArgument);
  }
  std::string id(text);
  // Lower case is the one form used from here on: "04B8:0202" becomes "04b8:0202". The searches in
  // the two files compare plain text and depend on it.
  for (char& c : id) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

bool AllowListHas(std::string_view content, std::string_view id) {
  // Asks the discovery code instead of searching the text here, so the answer follows its reading
  // of the list.
  return discovery::IsAllowed(id, content);
}

std::string AllowListWith(std::string content, std::string_view id) {
  if (AllowListHas(content, id)) return content;
  // Without this, the new id would be glued to a last line that has no newline.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += fmt::format("{} added by quorvelctl allow\n", id);
  return content;
}

// Cuts the id out of each line that names it and drops the line if no id is left. Without
// 04b8:0202, "04b8:0202 06e5:0001 till" becomes "06e5:0001 till" and stays, while "04b8:0202 added
// by quorvelctl allow" loses its only id and goes.
std::string AllowListWithout(std::string_view content, std::string_view id) {
  std::vector<std::string> kept;
  for (const std::string_view line : lines(content)) {
    // Lines that do not mention the id are copied untouched, comments and blank ones included.
    if (line.find(id) == std::string_view::npos) {
      kept.emplace_back(line);
      continue;
    }
    std::string cut(line);
    for (auto at = cut.find(id); at != std::string::npos; at = cut.find(id)) {
      // One space after the id goes with it, so the next word moves up to its place.
      const bool spaceAfter = at + id.size() < cut.size() && cut[at + id.size()] == ' ';
      cut.erase(at, id.size() + (spaceAfter ? 1 : 0));
    }
    if (hasAnyId(cut)) kept.push_back(std::move(cut));
  }
  // Restores the final newline, or its absence, as the file had it.
  return joined(kept, content.empty() || content.back() == '\n');
}

// Doubled braces are fmt's way to write single ones: ENV{{DEVTYPE}} comes out as ENV{DEVTYPE}.
// RulesHave and RulesWithout know a rule by this exact text, so after any change to it they would
// no longer recognise lines already written to rules files.
std::string RuleLine(std::string_view id) {
  return fmt::format(R"(SUBSYSTEM=="usb", ENV{{DEVTYPE}}=="usb_device", ATTR{{idVendor}}=="{}", )"
                     R"(ATTR{{idProduct}}=="{}", MODE="0660", GROUP="quorvel")",
                     id.substr(0, 4), id.substr(5, 4));
}

bool RulesHave(std::string_view content, std::string_view id) {
  const std::string rule = RuleLine(id);
  for (const std::string_view line : lines(content)) {
    // The whole line has to match, so a rule that is commented out or edited by hand does not
    // count.
    if (trimmed(line) == rule) return true;
  }
  return false;
}

std::string RulesWith(std::string content, std::string_view id) {
  if (RulesHave(content, id)) return content;
  // A missing file was read as empty content, so a new file begins with this header.
  if (trimmed(content).empty()) {
    content =
        "# quorvel: USB devices added with \"quorvelctl allow VID:PID\" (and taken away with\n"
        "# \"quorvelctl allow --remove VID:PID\"), readable and writable by the agent's group.\n"
        "# Kept across upgrades of the package; removed when it is purged.\n";
  }
  // back() needs a character to read; content without any has just been given the header.
  if (content.back() != '\n') content += '\n';
  content += RuleLine(id) + "\n";
  return content;
}

// Returns an empty string once no rule is left, even if comments remain, and allow() takes that as
// the sign to delete the file. Should any other rule remain, the comments and blank lines are kept
// with it.
std::string RulesWithout(std::string_view content, std::string_view id) {
  const std::string rule = RuleLine(id);
  std::vector<std::string> kept;
  bool anyRule = false;
  for (const std::string_view line : lines(content)) {
    const std::string_view text = trimmed(line);
    if (text == rule) continue;
    if (!text.empty() && text[0] != '#') anyRule = true;
    kept.emplace_back(line);
  }
  return anyRule ? joined(kept, !content.empty() && content.back() == '\n') : std::string();
}

int RunAllow(const std::vector<std::string>& args) {
  bool help = false;
  auto options = parse(args, help);
  if (!options) {
    std::fprintf(stderr, "quorvelctl: %s\n", options.error().Text().c_str());
    std::fputs("Try \"quorvelctl allow --help\".\n", stderr);
    return kBadUsage;
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return kDone;
  }
  if (auto status = allow(*options); !status) {
    // The reason reaches this point only as text, so a refused access is recognised by the
    // system's wording for EACCES. The hint is left out for root, who would gain nothing from it.
    const bool denied = status.error().Text().find(std::strerror(EACCES)) != std::string::npos;
    std::fprintf(stderr, "quorvelctl: %s%s\n", status.error().Text().c_str(),
                 denied && ::geteuid() != 0 ? " (run it as root)" : "");
    return kFailed;
  }
  return kDone;
}

}  // namespace quorvel::ctl
