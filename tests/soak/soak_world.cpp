/*
 * Runs the two long-lived processes of a soak test and lets the test steer and inspect them. The
 * emulator is started once and then driven by single text lines over its control socket, whose
 * replies are parsed here. The daemon belongs to a background thread that loops through start,
 * wait, record the exit and pause. Callers and that thread share the current child, the exit list
 * and the stop flag under one mutex. The emulator has to be up first, because the daemon's
 * environment needs the testbed directory it reports.
 */
#include "soak_world.hpp"

#include <signal.h>

#include <optional>
#include <sstream>

#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "usbemu/control.hpp"

namespace quorvel::test::soak {
namespace {

using namespace std::chrono_literals;

Command emulatorCommand(const std::string& usbemu, const std::filesystem::path& controlDir,
                        const std::filesystem::path& log) {
  // Runs before the child is started, since this directory is also its working directory.
  std::filesystem::create_directories(controlDir);
  Command command;
  command.argv = {usbemu, "--control", controlDir.string(), "--plug", "receipt-printer"};
  command.cwd = controlDir;
  command.log = log;
  return command;
}

}  // namespace

Emulator::Emulator(const std::string& usbemu, const std::filesystem::path& controlDir,
                   const std::filesystem::path& log)
    : controlDir_(controlDir), child_(emulatorCommand(usbemu, controlDir, log)) {
  Eventually(
      [&] {
        const std::string env = ReadFile(controlDir / "umockdev.env");
        // Both signs are needed: the ready line in the log and a non-empty env file. Until both
        // appear umockdevDir_ stays empty, which is what Ready() reports on.
        if (child_.CountInLog("usbemu: ready") == 0 || env.empty()) return false;
        const std::string key = "UMOCKDEV_DIR=";
        // Takes the rest of the first line: for "UMOCKDEV_DIR=/tmp/a\n" the key is 13 long and the
        // newline is at 19, giving the 6 characters "/tmp/a".
        umockdevDir_ = env.substr(key.size(), env.find('\n') - key.size());
        return true;
      },
      30s);
}

Emulator::~Emulator() {
  // Asked first, so that it tears its testbed down; killed (with the Child) when it does not.
  (void)usbemu::SendControl(controlDir_.string(), "quit");
  child_.WaitExit(2s);
}

Result<std::string> Emulator::Control(const std::string& line) const {
  auto reply = usbemu::SendControl(controlDir_.string(), line);
  if (!reply) return Fail(reply.error());
  if (reply->rfind("ok", 0) != 0) return Fail(line + ": " + *reply);
  // Skips "ok" and the space after it, so "ok 2 1b40 -" yields "2 1b40 -" and a bare "ok" yields
  // an empty string.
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
    // Two hex digits make one byte, and "-" stands for an empty transfer: "2 1b40 -" gives the
    // bytes 1b 40, then an empty string.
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
    if (child_) child_->SignalGroup(SIGKILL);
  }
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Command SupervisedDaemon::command() const {
  Command command;
  command.argv = {binary_, "-v"};
  command.cwd = workDir_;
  command.log = log_;
  // The short intervals go in the environment: the daemon never takes them from its files.
  command.env = {{"LD_PRELOAD", "libumockdev-preload.so.0"},
                 {"UMOCKDEV_DIR", umockdevDir_},
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                 {"QUORVEL_TEST_CYCLE_MS", "400"},
                 {"QUORVEL_TEST_POLL_MS", "250"},
                 {"QUORVEL_TEST_REPAIR_MS", "500"}};
  return command;
}

void SupervisedDaemon::supervise() {
  // Held from the stop_ check until child_ is set, so a stop request either prevents the start or
  // finds a child to signal.
  std::unique_lock lock(mutex_);
  while (!stop_) {
    child_ = std::make_shared<Child>(command());
    const std::shared_ptr<Child> child = child_;
    lock.unlock();
    std::optional<int> status;
    // Waits without the mutex, so Pid(), Signal() and Interrupt() can get in while the daemon
    // runs.
    while (!(status = child->WaitExit(1s))) {
    }
    lock.lock();
    child_.reset();
    exits_.push_back({*status, std::chrono::steady_clock::now()});
    // Releases the mutex during the pause; setting stop_ and notifying cuts it short.
    stopping_.wait_for(lock, restartDelay_, [this] { return stop_; });
  }
}

pid_t SupervisedDaemon::Pid() const {
  std::lock_guard lock(mutex_);
  return child_ ? child_->Pid() : -1;
}

bool SupervisedDaemon::Signal(int signal) {
  std::lock_guard lock(mutex_);
  return child_ && child_->Signal(signal);
}

std::vector<SupervisedDaemon::Exit> SupervisedDaemon::Exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int SupervisedDaemon::Interrupt() {
  std::size_t exitsBefore = 0;
  std::shared_ptr<Child> running;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Remembered so that only an exit recorded after this point counts, not one from an earlier
    // run. With no daemon running, the result stays -1.
    exitsBefore = exits_.size();
    running = child_;
    if (running) running->Signal(SIGINT);
  }
  stopping_.notify_all();
  int status = -1;
  if (running) {
    Eventually(
        [&] {
          std::lock_guard lock(mutex_);
          if (exits_.size() > exitsBefore) status = exits_.back().status;
          return status >= 0;
        },
        10s);
  }
  // The supervisor thread leaves its wait only when the daemon ends, so the kill must come before
  // the join.
  if (running && status < 0) running->SignalGroup(SIGKILL);
  if (thread_.joinable()) thread_.join();
  return status;
}

std::string SupervisedDaemon::Log() const {
  return ReadFile(log_);
}

}  // namespace quorvel::test::soak
