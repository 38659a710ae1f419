/*
 * Prepares the daemon's surroundings for the bench: a back end process, a temporary box directory
 * and the .env file in it. Enrolment runs the daemon once with short intervals, reads the uid from
 * quorvel.conf, then rewrites .env without them. Later starts reuse that directory and wait for a
 * log line naming a queue built from the uid, so enrolment has to come first.
 */
#include "world.hpp"

#include <signal.h>

#include <fstream>

#include <fmt/format.h>

namespace quorvel::bench {
namespace {

std::string tail(const std::string& log) {
  constexpr std::size_t kTail = 3000;
  return log.size() > kTail ? "..." + log.substr(log.size() - kTail) : log;
}

void writeEnv(const std::filesystem::path& dir, const std::string& url, bool shortIntervals) {
  std::ofstream env(dir / ".env", std::ios::trunc);
  env << "QUORVEL_CORE_API_URL=" << url << "\n";
  if (shortIntervals) {
    env << "QUORVEL_TEST_CYCLE_MS=400\nQUORVEL_TEST_POLL_MS=250\nQUORVEL_TEST_REPAIR_MS=500\n";
  }
}

}  // namespace

bool Daemon::Interrupt() {
  return process->Stop(SIGINT) == 0;
}

Box::Box(const Programs& programs, const std::string& amqpUrl)
    : programs_(programs),
      backend_(programs.backend, {"--auto-approve", "--connection-string", amqpUrl}),
      boxDir_(dir_.Path() / "box") {
  std::filesystem::create_directories(boxDir_);
}

// Each start gets its own log, so a wait for a line cannot be met by an earlier run's output.
std::filesystem::path Box::nextLog() {
  return dir_.Path() / fmt::format("daemon-{}.log", ++starts_);
}

Result<std::unique_ptr<Box>> Box::Enrol(const Programs& programs, const std::string& amqpUrl) {
  std::unique_ptr<Box> box;
  try {
    // The constructor is private, which rules out make_unique; its exceptions become a failed
    // Result here.
    box.reset(new Box(programs, amqpUrl));
  } catch (const std::exception& error) {
    return Fail(fmt::format("starting the back end: {}", error.what()));
  }
  writeEnv(box->boxDir_, box->backend_.Url(), /*shortIntervals=*/true);
  Child daemon(CommandIn({programs.quorvel, "-v"}, box->boxDir_, box->nextLog()));
  if (!daemon.WaitForLog("-quorvel\n", 60s)) {
    return Fail("the box did not enrol:\n" + tail(daemon.Log()));
  }
  if (daemon.Stop(SIGINT) != 0) return Fail("the daemon did not stop on SIGINT");
  std::ifstream conf(box->boxDir_ / "quorvel.conf");
  for (std::string line; std::getline(conf, line);) {
    // The prefix is 19 characters long, so the rest of the line is the uid.
    if (line.rfind("QUORVEL_QUORVEL_ID=", 0) == 0) box->uid_ = line.substr(19);
  }
  if (box->uid_.empty()) return Fail("no box uid in quorvel.conf");
  // Truncates the file, which drops the interval overrides before any measured start.
  writeEnv(box->boxDir_, box->backend_.Url(), /*shortIntervals=*/false);
  return box;
}

Result<std::unique_ptr<Daemon>> Box::StartDaemon() {
  auto daemon = std::make_unique<Daemon>();
  daemon->process =
      std::make_unique<Child>(CommandIn({programs_.quorvel, "-v"}, boxDir_, nextLog()));
  daemon->pid = daemon->process->Pid();
  if (!daemon->process->WaitForLog("Open queue: " + BoxQueue(), 60s)) {
    return Fail("the daemon does not serve its box queue:\n" + tail(daemon->process->Log()));
  }
  return daemon;
}

Result<std::unique_ptr<Daemon>> Box::StartWithPrinter() {
  auto daemon = std::make_unique<Daemon>();
  // nextLog() raises starts_ only further down, hence the + 1: the first start after enrolment
  // pairs usbemu-2 with daemon-2.log.
  daemon->controlDir = dir_.Path() / fmt::format("usbemu-{}", starts_ + 1);
  std::filesystem::create_directories(daemon->controlDir);
  // Written before the launch, with the same ids that PrinterQueue() puts in the queue name.
  std::ofstream(boxDir_ / "allowed_peripherals.txt", std::ios::trunc) << "04b8:0202\n";
  daemon->process = std::make_unique<Child>(
      CommandIn({programs_.usbemu, "--control", daemon->controlDir.string(), "--plug",
                 "receipt-printer", "--", programs_.quorvel, "-v"},
                boxDir_, nextLog()));
  // The launched process is usbemu, so the daemon's own pid has to be looked up among its
  // children; a negative result skips the log wait and fails at once.
  daemon->pid = FindChild(daemon->process->Pid(), programs_.quorvel, 20s);
  if (daemon->pid < 0 || !daemon->process->WaitForLog("Open queue: " + PrinterQueue(), 60s)) {
    return Fail("the daemon does not serve the printer's queue:\n" + tail(daemon->process->Log()));
  }
  return daemon;
}

}  // namespace quorvel::bench
