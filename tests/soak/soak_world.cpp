#include "soak_world.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "usbemu/control.hpp"

namespace quorvel::test::soak {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// fork and exec with output appended to `log`, in a process group of its own.
pid_t start(std::vector<std::string> args, const std::filesystem::path& cwd,
            const std::filesystem::path& log, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& pair : env)
      ::putenv(const_cast<char*>(pair.c_str()));
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

int statusOf(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

Emulator::Emulator(const std::string& usbemu, const std::filesystem::path& controlDir,
                   const std::filesystem::path& log)
    : controlDir_(controlDir) {
  std::filesystem::create_directories(controlDir);
  pid_ = start({usbemu, "--control", controlDir.string(), "--plug", "receipt-printer"}, controlDir,
               log);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string env = readFile(controlDir / "umockdev.env");
    if (readFile(log).find("usbemu: ready") != std::string::npos && !env.empty()) {
      const std::string key = "UMOCKDEV_DIR=";
      umockdevDir_ = env.substr(key.size(), env.find('\n') - key.size());
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Emulator::~Emulator() {
  if (pid_ <= 0) return;
  (void)usbemu::SendControl(controlDir_.string(), "quit");
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Result<std::string> Emulator::Control(const std::string& line) const {
  auto reply = usbemu::SendControl(controlDir_.string(), line);
  if (!reply) return Fail(reply.error());
  if (reply->rfind("ok", 0) != 0) return Fail(line + ": " + *reply);
  return reply->size() > 3 ? reply->substr(3) : std::string();
}

Result<std::vector<std::string>> Emulator::Writes(const std::string& id) const {
  auto reply = Control("writes " + id);
  if (!reply) return Fail(reply.error());
  std::istringstream words(*reply);
  std::size_t count = 0;
  words >> count;
  std::vector<std::string> writes;
  for (std::string hex; words >> hex;) {
    std::string bytes;
    for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    writes.push_back(std::move(bytes));
  }
  if (writes.size() != count) return Fail("writes " + id + ": malformed reply");
  return writes;
}

SupervisedDaemon::SupervisedDaemon(std::string binary, std::filesystem::path workDir,
                                   std::filesystem::path log, std::string umockdevDir,
                                   std::chrono::milliseconds restartDelay)
    : binary_(std::move(binary)),
      workDir_(std::move(workDir)),
      log_(std::move(log)),
      umockdevDir_(std::move(umockdevDir)),
      restartDelay_(restartDelay) {
  thread_ = std::thread([this] { supervise(); });
}

SupervisedDaemon::~SupervisedDaemon() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

pid_t SupervisedDaemon::spawn() const {
  // The short intervals go in the environment: the daemon never takes them from its files.
  return start({binary_, "-v"}, workDir_, log_,
               {"LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + umockdevDir_,
                "ASAN_OPTIONS=verify_asan_link_order=0", "QUORVEL_TEST_CYCLE_MS=400",
                "QUORVEL_TEST_POLL_MS=250", "QUORVEL_TEST_REPAIR_MS=500"});
}

void SupervisedDaemon::supervise() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    pid_ = spawn();
    const pid_t pid = pid_;
    lock.unlock();
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    lock.lock();
    pid_ = -1;
    exits_.push_back({statusOf(raw), std::chrono::steady_clock::now()});
    stopping_.wait_for(lock, restartDelay_, [this] { return stop_; });
  }
}

pid_t SupervisedDaemon::Pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

bool SupervisedDaemon::Signal(int signal) {
  std::lock_guard lock(mutex_);
  return pid_ > 0 && ::kill(pid_, signal) == 0;
}

std::vector<SupervisedDaemon::Exit> SupervisedDaemon::Exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int SupervisedDaemon::Interrupt() {
  std::size_t exitsBefore = 0;
  pid_t running = -1;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    exitsBefore = exits_.size();
    running = pid_;
    if (running > 0) ::kill(running, SIGINT);
  }
  stopping_.notify_all();
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running > 0 && status < 0 && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (exits_.size() > exitsBefore) status = exits_.back().status;
    }
    if (status < 0) std::this_thread::sleep_for(20ms);
  }
  if (running > 0 && status < 0) ::kill(-running, SIGKILL);
  if (thread_.joinable()) thread_.join();
  return status;
}

std::string SupervisedDaemon::Log() const {
  return readFile(log_);
}

}  // namespace quorvel::test::soak
