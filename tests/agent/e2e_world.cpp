/*
 * Drives the box daemon and its back end as real processes and turns what they expose into values
 * a test can check. Back-end calls fetch the development state over HTTP anew each time, and the
 * lookups for a box or a peripheral narrow that JSON down. The daemon runs under the USB emulator,
 * sharing one directory for its working files, control channel and log. Starting it waits for the
 * emulator's ready line, which control requests rely on; later waits poll the log text.
 */
#include "e2e_world.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "usbemu/control.hpp"

namespace quorvel::test {
namespace {

// Short enough for a suite of minutes; the daemon's defaults stay 15 s and 5 s.
const std::map<std::string, std::string> kTestIntervals{{"QUORVEL_TEST_CYCLE_MS", "400"},
                                                        {"QUORVEL_TEST_POLL_MS", "250"},
                                                        {"QUORVEL_TEST_REPAIR_MS", "500"}};

httplib::Client clientFor(const std::string& url) {
  httplib::Client client(url.substr(0, url.size() - 1));  // without the trailing "/"
  client.set_read_timeout(10, 0);
  return client;
}

}  // namespace

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Moving on by one character counts overlapping hits: "aa" stands twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a negative char would index before the digit table; 0x1b gives "1b".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Backend::Backend(std::vector<std::string> flags) : process_(VEMO_CORE_DEV_PATH, std::move(flags)) {}

nlohmann::json Backend::State() const {
  auto client = clientFor(Url());
  auto answer = client.Get("/dev/state");
  // The empty object returned after a failure makes Box() and Peripheral() give null instead of
  // throwing.
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "GET /dev/state failed";
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(answer->body);
}

void Backend::Post(const std::string& path, const std::string& body) const {
  auto client = clientFor(Url());
  auto answer = client.Post(path, body, "application/json");
  EXPECT_TRUE(answer && answer->status == 200) << "POST " << path;
}

pid_t Daemon::DaemonPid() const {
  if (!child_ || child_->Pid() <= 0) return -1;
  const std::string pid = std::to_string(child_->Pid());
  // The kernel lists the child pids of the emulator's main thread here, separated by spaces; the
  // first is taken as the daemon.
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  pid_t child = -1;
  if (!(children >> child)) return -1;
  return child;
}

nlohmann::json Backend::Box() const {
  nlohmann::json state = State();
  if (!state.contains("boxes") || state["boxes"].empty()) return nullptr;
  return state["boxes"][0];
}

// Null while the record does not exist yet, so a polling test can compare a field of the result
// and simply try again.
nlohmann::json Backend::Peripheral(const std::string& peripheralUid) const {
  nlohmann::json box = Box();
  if (box.is_null()) return nullptr;
  for (const auto& p : box["peripherals"]) {
    if (p["quorvelPeripheralUid"] == peripheralUid) return p;
  }
  return nullptr;
}

Daemon::Daemon(const TempDir& dir, const Backend& backend) : dir_(dir), env_(kTestIntervals) {
  controlDir_ = (dir.Path() / "usbemu").string();
  logPath_ = (dir.Path() / "daemon.log").string();
  std::filesystem::create_directories(dir.Path() / "box");
  std::filesystem::create_directories(controlDir_);
  std::ofstream env(dir.Path() / "box" / ".env");
  env << "QUORVEL_CORE_API_URL=" << backend.Url() << "\n";
}

Daemon::~Daemon() = default;

void Daemon::Start(const std::vector<std::string>& plug) {
  Command command;
  command.argv = {USBEMU_PATH, "--control", controlDir_};
  for (const auto& kind : plug) {
    command.argv.push_back("--plug");
    command.argv.push_back(kind);
  }
  command.argv.insert(command.argv.end(), {"--", QUORVEL_BINARY, "-v"});
  command.cwd = dir_.Path() / "box";
  command.env = env_;
  command.log = logPath_;
  // Lines of an earlier run may still be in the log: with one ready line there, the wait below is
  // for the second.
  const std::size_t readyBefore = CountInLog("usbemu: ready");
  // Dropped before the next line, as assigning alone would start the new process while the old one
  // still existed.
  child_.reset();  // a previous run is over or killed
  child_ = std::make_unique<Child>(std::move(command));
  // A fatal failure here leaves only Start(); the calling test goes on unless it checks for it.
  ASSERT_TRUE(WaitForLog("usbemu: ready", 20s, readyBefore + 1)) << "the emulator did not start:\n"
                                                                 << Log();
}

void Daemon::Interrupt() {
  if (child_) child_->Signal(SIGINT);
}

void Daemon::Kill() {
  if (child_) child_->Kill();
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  return child_->WaitExit(timeout);
}

std::string Daemon::Log() const {
  return ReadFile(logPath_);
}

size_t Daemon::CountInLog(const std::string& needle) const {
  return Occurrences(Log(), needle);
}

bool Daemon::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout,
                        size_t count) const {
  // Counts over the whole log, so after a restart `count` must include the lines of earlier runs.
  return Eventually([&] { return CountInLog(needle) >= count; }, timeout);
}

std::string Daemon::Control(const std::string& line) const {
  auto reply = usbemu::SendControl(controlDir_, line);
  if (!reply) {
    ADD_FAILURE() << line << ": " << reply.error().Text();
    return {};
  }
  EXPECT_EQ(reply->rfind("ok", 0), 0u) << line << ": " << *reply;
  // Cuts "ok" and the separator after it: "ok 5" gives "5", a bare "ok" gives an empty string.
  return reply->size() > 3 ? reply->substr(3) : std::string();
}

std::optional<std::string> Daemon::ControlWithin(const std::string& line,
                                                 std::chrono::milliseconds timeout) const {
  // Unlike Control(), no reply is a result for the caller here, not a test failure.
  auto reply = usbemu::SendControl(controlDir_, line, timeout);
  if (!reply) return std::nullopt;
  EXPECT_EQ(reply->rfind("ok", 0), 0u) << line << ": " << *reply;
  return reply->size() > 3 ? reply->substr(3) : std::string();
}

std::vector<std::string> Daemon::Writes(const std::string& id) const {
  std::istringstream reply(Control("writes " + id));
  size_t count = 0;
  reply >> count;
  std::vector<std::string> writes;
  // An empty transfer comes as "-", because reading by words would skip it and the count would not
  // match.
  for (std::string hex; reply >> hex;)
    writes.push_back(hex == "-" ? "" : hex);
  EXPECT_EQ(writes.size(), count);
  return writes;
}

std::string Daemon::EmulatorEnv() const {
  std::string line = ReadFile(controlDir_ + "/umockdev.env");
  // Strips line ends only, so the value can be passed on as one environment entry.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

std::string Daemon::Plug(const std::string& kind) const {
  std::istringstream reply(Control("plug " + kind));
  std::string id;
  reply >> id;
  return id;
}

}  // namespace quorvel::test
