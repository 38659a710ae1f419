#include "agent/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string_view>

#include "agent/activities.hpp"
#include "agent/command_line.hpp"
#include "agent/config_load.hpp"
#include "agent/cycle.hpp"
#include "agent/events.hpp"
#include "agent/instance_lock.hpp"
#include "agent/process.hpp"
#include "agent/service.hpp"
#include "agent/signal_watcher.hpp"
#include "agent/state.hpp"
#include "agent/status_snapshot.hpp"
#include "common/files.hpp"
#include "common/log_fold.hpp"
#include "common/logger.hpp"
#include "common/thread.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {
namespace {

// Creates "quorvel.conf" on first run. Only a file that is certainly missing is created; an
// existing one, readable or not, is left to the load.
void ensureConfigFile(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat((dir / config::kConfigFileName).c_str(), &info) == 0 || errno != ENOENT) return;
  if (const Status created = config::CreateConfig(dir); !created) {
    logger::Printf("Failed to create config file: %s\n", created.error().Text());
    exitProcess(1);
  }
}

// One daemon per working directory, before anything is read or asked of the back end. A
// directory where no lock file can be made (read-only, without one) is served unlocked: it
// cannot be made to hold a second box either. A lock file that is there but cannot be used (a
// link, a FIFO, unreadable) ends the daemon as a held one does.
void takeDirectory(const std::filesystem::path& dir) {
  const auto refused = takeInstanceLock(dir);
  if (!refused) return;
  if (refused->holder) {
    logger::Print(heldByAnotherText(dir, *refused->holder));
    exitProcess(1);
  }
  if (refused->unusable) {
    // Whoever made it so, a daemon may hold the directory: this one must not run beside it.
    logger::Printf("The lock of the working directory cannot be taken: %s; this one ends\n",
                   refused->error.Text());
    exitProcess(1);
  }
  logger::Printf("Running without the lock of the working directory: %s\n", refused->error.Text());
}

// The activities run for the life of the process, which ends through exitProcess: Main holds
// their threads and never returns, so none is asked to stop.
Thread start(const char* name, const Activity& activity, ProcessState& state) {
  if (!activity) return {};
  return Thread(name, [activity, &state](std::stop_token) { activity(state); });
}

// The kick-port drawers, from ".env" and the environment (never "quorvel.conf"); said once when
// set, so a technician sees what the box will kick.
config::KickDrawers kickDrawersSetting(const std::filesystem::path& dir) {
  const config::KickDrawers drawers =
      config::KickDrawersSetting(config::BoxSettingsEnvironment(dir));
  if (drawers.all || !drawers.ids.empty()) {
    std::string which = drawers.all ? "every receipt printer" : std::string();
    for (const std::string& id : drawers.ids)
      which += (which.empty() ? "" : ", ") + id;
    logger::Printf("Kick-port drawers: %s; open when pin 3 is %s", which,
                   drawers.openLevel == config::DrawerOpenLevel::High ? "high" : "low");
  }
  return drawers;
}

// The main loop's pause: the peripherals plugged in or removed meanwhile are served as their
// reports come (the main loop owns the peripherals' life). A configuration that could not be
// loaded after a peripheral's key was stored ends the daemon, as the cycle's would.
void serveUsbReportsFor(ProcessState& state, std::chrono::milliseconds pause) {
  if (!serveUsbReportsUntil(state, std::chrono::steady_clock::now() + pause)) {
    flushStatus(state);
    exitProcess(1);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the blocked interrupt, and libcurl is
  // initialised while that is still safe.
  blockInterrupt();
  apispec::GlobalInit();

  const ParsedCommandLine parsed = parseCommandLine(argc, argv);
  if (parsed.exitStatus) {
    (void)WriteAll(STDERR_FILENO, parsed.message);
    return *parsed.exitStatus;
  }

  logger::Options logOptions;
  logOptions.verbose = parsed.options.verbose;
  logger::Setup(logOptions);

  // The test intervals come from the process environment only: a line in a file must never
  // speed up a real box.
  const config::Environment processEnvironment = config::SnapshotEnvironment();
  ProcessState state(processEnvironment);
  takeDirectory(state.Dir());
  ensureConfigFile(state.Dir());
  loadEnvConfig(state);
  logger::Printf("Running quorvel version %s %s\n", config::kVersion, platformText());
  peripheral::SetKickDrawers(kickDrawersSetting(state.Dir()));

  const Thread signalWatcher = startSignalWatcher();
  const Timing timing = timingFromEnvironment(processEnvironment);
  if (timing.write.count() > 0) {
    peripheral::TransferTimeouts timeouts;
    timeouts.write = timing.write;
    peripheral::SetTransferTimeouts(timeouts);
  }
  SetLogFoldWindow(timing.fold);
  const Activities activities = defaultActivities(timing);
  const Thread statusReset = start("status-reset", activities.statusResetLoop, state);
  const Thread statusSync = start("status-sync", activities.statusSyncLoop, state);
  const Thread usbEvents = start("usb-events", activities.usbEventLoop, state);
  const Thread watchdog = service::startWatchdog(state, timing.stuck);
  const Thread statusSnapshot = start("status-snapshot", activities.statusSnapshot, state);
  // From the kernel's random source: boxes that boot in the same second draw apart.
  std::random_device random;
  serveUsbReportsFor(state,
                     firstCycleDelay(timing.startSpread,
                                     std::uniform_real_distribution<double>(0.0, 1.0)(random)));
  for (;;) {
    // The one place where the cycle's end becomes the daemon's.
    if (const auto status = exitStatus(activities.supervisionCycle(state))) {
      flushStatus(state);  // the technician's doctor tells why the daemon ended
      exitProcess(*status);
    }
    service::cycleProgress();
    serveUsbReportsFor(state, timing.cycle);
  }
}

}  // namespace quorvel::agent
