#include "e2e_world.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "usbemu/control.hpp"

extern char** environ;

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

bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Backend::Backend(std::vector<std::string> flags) : process_(VEMO_CORE_DEV_PATH, std::move(flags)) {}

nlohmann::json Backend::State() const {
  auto client = clientFor(Url());
  auto answer = client.Get("/dev/state");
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
  if (pid_ <= 0) return -1;
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/children");
  pid_t child = -1;
  if (!(children >> child)) return -1;
  return child;
}

nlohmann::json Backend::Box() const {
  nlohmann::json state = State();
  if (!state.contains("boxes") || state["boxes"].empty()) return nullptr;
  return state["boxes"][0];
}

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

Daemon::~Daemon() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Daemon::Start(const std::vector<std::string>& plug) {
  status_.reset();
  std::vector<std::string> args{USBEMU_PATH, "--control", controlDir_};
  for (const auto& kind : plug) {
    args.push_back("--plug");
    args.push_back(kind);
  }
  args.insert(args.end(), {"--", QUORVEL_BINARY, "-v"});
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string boxDir = (dir_.Path() / "box").string();
  // Built before the fork: the child only calls async-signal-safe functions.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) env.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  for (const auto& [name, value] : env_)
    env[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : env)
    envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    if (::chdir(boxDir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ASSERT_TRUE(WaitForLog("usbemu: ready", 20s, CountInLog("usbemu: ready") + 1))
      << "the emulator did not start:\n"
      << Log();
}

void Daemon::Interrupt() {
  ::kill(pid_, SIGINT);
}

void Daemon::Kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  status_ = 128 + SIGKILL;
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string Daemon::Log() const {
  return ReadFile(logPath_);
}

size_t Daemon::CountInLog(const std::string& needle) const {
  const std::string log = Log();
  size_t count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool Daemon::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout,
                        size_t count) const {
  return Eventually([&] { return CountInLog(needle) >= count; }, timeout);
}

std::string Daemon::Control(const std::string& line) const {
  auto reply = usbemu::SendControl(controlDir_, line);
  if (!reply) {
    ADD_FAILURE() << line << ": " << reply.error().Text();
    return {};
  }
  EXPECT_EQ(reply->rfind("ok", 0), 0u) << line << ": " << *reply;
  return reply->size() > 3 ? reply->substr(3) : std::string();
}

std::vector<std::string> Daemon::Writes(const std::string& id) const {
  std::istringstream reply(Control("writes " + id));
  size_t count = 0;
  reply >> count;
  std::vector<std::string> writes;
  for (std::string hex; reply >> hex;)
    writes.push_back(hex == "-" ? "" : hex);
  EXPECT_EQ(writes.size(), count);
  return writes;
}

std::string Daemon::EmulatorEnv() const {
  std::string line = ReadFile(controlDir_ + "/umockdev.env");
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
