#pragma once
// The agent's process-wide state, shared by the main loop, the signal watcher, the status-reset
// loop, the USB event loop and the status snapshot. Every item is read by copy under one lock, so
// no reader sees a half-replaced record or client; the list of attached peripherals has a lock of
// its own.
//
// One owner for the life of a peripheral: the main loop. It registers peripherals at the back
// end, stores their keys in "quorvel.conf", starts their command servers and sends their status
// updates, in the supervision cycle and, between cycles, for each report of the USB monitor. The
// USB event loop only logs a report and records it here (RecordUsbReport), which wakes the main
// loop's wait (TakeUsbReports).
//
// Lock order around "quorvel.conf" (take them in this order, never the other way):
//   1. LockConfigFile(): one change of the file at a time, from write to read-back (only the main
//      loop changes the file)
//   2. shared_ below (the record, the client, the environment copy, ...) and ReplaceFile's lock
//      (common/durable_file.cpp, one durable write at a time): each held only inside one call,
//      never together and never while taking another lock
// Leaves, each held only inside one call and never while taking another: reports_ (the USB
// reports waiting for the main loop), statuses_ (the status ledger), the status update lock
// (peripheral/registration.cpp, with the peripheral list's lock taken under it).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/guarded.hpp"
#include "agent/status_ledger.hpp"
#include "broker/broker.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// The remembered receipt printer: the last record of that type the USB monitor reported (added
// or removed), and whether a receipt printer is attached by it: added, or removed while another
// with the same ids (a twin) is still listed.
struct RememberedPrinter {
  peripheral::Peripheral record;
  bool attached = false;
};

// A report of the USB monitor as the USB event loop took it, for the main loop to act on.
// A report that is no device's coming or going: a printer's readiness changed.
inline constexpr std::string_view kEventReadiness = "readiness";

struct UsbReport {
  std::shared_ptr<const peripheral::Peripheral> record;
  // The record's state in the list when it came: "add" or "remove"; or kEventReadiness.
  std::string event;
};

// What the status sync works from: the ledger of the peripherals' status at the back end, and
// whether the sync was asked for a pass since its last.
struct StatusBook {
  StatusLedger ledger;
  bool wake = false;
  // The queues whose command server the main loop started in this process.
  std::set<std::string> served;
};

class ProcessState {
 public:
  // `environment` is the daemon's copy of its environment (a snapshot taken at start); `dir`
  // holds ".env" and "quorvel.conf".
  explicit ProcessState(config::Environment environment, std::filesystem::path dir = ".");
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }

  // The attached peripherals, kept in step by the USB monitor.
  peripheral::PeripheralList& Peripherals() { return peripherals_; }
  const peripheral::PeripheralList& Peripherals() const { return peripherals_; }

  // The peripherals' status at the back end against the box's (behind their own lock, a leaf):
  // noted by the status sync and the status-reset loop, counted by the snapshot.
  Guarded<StatusBook>& Statuses() { return statuses_; }
  const Guarded<StatusBook>& Statuses() const { return statuses_; }
  // Asks the status sync for a pass: something it tells may have changed.
  void WakeStatusSync();

  config::Config Config() const;
  // Applies `change` to the record (an enrolment step learning a value) and returns the result.
  config::Config UpdateConfig(const std::function<void(config::Config&)>& change);

  // The Core API client of the last configuration load (an empty client before the first).
  api::Client ApiClient() const;

  // The broker connection; empty until the supervision cycle first connects.
  std::shared_ptr<broker::Connection> MessageQueueConnection() const;
  void SetMessageQueueConnection(std::shared_ptr<broker::Connection> connection);

  // The USB monitor's reports, recorded by the USB event loop for the main loop, which owns the
  // peripherals' life. Recording wakes TakeUsbReports.
  void RecordUsbReport(UsbReport report);
  // Waits until a report is recorded or `deadline` passed; gives the reports recorded, oldest
  // first (none once the deadline passed without one).
  std::vector<UsbReport> TakeUsbReports(std::chrono::steady_clock::time_point deadline);

  // The remembered receipt printer; empty until one was seen. Set and read by the main loop.
  std::optional<RememberedPrinter> Lineprint() const;
  void SetLineprint(RememberedPrinter printer);

  bool ActivationCodePrinted() const;
  void SetActivationCodePrinted();

  // The last token poll's failure (an empty text after one that succeeded), so that a failure
  // repeated poll after poll is logged once.
  Error LastPollError() const;
  void SetLastPollError(Error error);

  // The last health check's verdict (none before the first), and its setter, which gives the
  // verdict before it: a change is logged once, by whoever saw it.
  std::optional<bool> BackEndHealthy() const;
  std::optional<bool> SetBackEndHealthy(bool healthy);
  // A health check is on its way (the cycle's, on a thread of its own): until its verdict the
  // last one may be stale, and a report served meanwhile registers nothing.
  bool HealthCheckRunning() const;
  void SetHealthCheckRunning(bool running);

  // The last write of "quorvel.conf" failed with this error (an empty one once a write
  // succeeded), and the record holds what the file lacks: a full or read-only disk. The record
  // is written again at the next cycle.
  Error ConfigWriteError() const;
  bool ConfigUnsaved() const;
  // Notes a write's outcome; gives the error noted before it.
  Error NoteConfigWrite(const Status& written, bool unsaved);

  config::Environment Environment() const;

  // Replaces the environment copy, the record and the client at once (a configuration load).
  void Replace(config::Environment environment, config::Config config, api::Client client);
  // Keeps what a failed load merged into the environment copy.
  void SetEnvironment(config::Environment environment);

  // Held over every change of "quorvel.conf", from taking the record to reading the file back,
  // so that writes never overlap and none overwrites another's change. Recursive: the
  // configuration load takes it as well.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> LockConfigFile() {
    return std::unique_lock(configFileMutex_);
  }

 private:
  // What shared_ guards: each item read by copy and replaced whole, inside one call.
  struct Shared {
    config::Environment environment;
    config::Config config;
    api::Client apiClient;
    std::shared_ptr<broker::Connection> messageQueueConnection;
    std::optional<RememberedPrinter> lineprint;
    bool activationCodePrinted = false;
    Error lastPollError;
    std::optional<bool> backEndHealthy;
    bool healthCheckRunning = false;
    Error configWriteError;
    bool configUnsaved = false;
  };

  const std::filesystem::path dir_;
  peripheral::PeripheralList peripherals_;  // behind its own lock
  Guarded<StatusBook> statuses_;            // behind its own lock (a leaf)
  // Lock 1 of the order above: held over every change of the file by the main loop.
  std::recursive_mutex configFileMutex_;
  Guarded<Shared> shared_;                   // lock 2 of the order above
  Guarded<std::vector<UsbReport>> reports_;  // a leaf; recorded by usb-events, taken by main
};

}  // namespace quorvel::agent
