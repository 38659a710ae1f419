#pragma once
// The agent's process-wide state, shared by the main loop, the signal watcher, the status-reset
// loop and the USB event loop. Every item is read by copy under one lock, so no reader sees a
// half-replaced record or client; the list of attached peripherals has a lock of its own.
//
// Lock order around "quorvel.conf" (take them in this order, never the other way):
//   1. the registration lock (agent/registration.cpp): one registration of a peripheral at a time
//   2. LockConfigFile(): one change of the file at a time, from write to read-back
//   3. mutex_ below (the record, the client, the environment copy) and ReplaceFile's lock
//      (common/durable_file.cpp, one durable write at a time): each held only inside one call,
//      never together and never while taking another lock
// Neither the status update lock (peripheral/registration.cpp) nor the peripheral list's lock,
// taken under it, is ever held together with one of these.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/held_updates.hpp"
#include "broker/broker.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// The remembered receipt printer: the last record of that type the USB event loop saw (added or
// removed), and whether its report came with its device. Every report of the monitor does, so
// once a receipt printer was seen it counts as attached for the rest of the process.
struct RememberedPrinter {
  peripheral::Peripheral record;
  bool reportedWithDevice = false;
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

  // The status updates that wait for the back end to be healthy again (behind their own lock).
  HeldUpdates& Held() { return held_; }
  const HeldUpdates& Held() const { return held_; }

  config::Config Config() const;
  // Applies `change` to the record (an enrolment step learning a value) and returns the result.
  config::Config UpdateConfig(const std::function<void(config::Config&)>& change);

  // The Core API client of the last configuration load (an empty client before the first).
  api::Client ApiClient() const;

  // The broker connection; empty until the supervision cycle first connects.
  std::shared_ptr<broker::Connection> MessageQueueConnection() const;
  void SetMessageQueueConnection(std::shared_ptr<broker::Connection> connection);

  // The remembered receipt printer; empty until one was seen.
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
  const std::filesystem::path dir_;
  peripheral::PeripheralList peripherals_;  // behind its own lock
  HeldUpdates held_;                        // behind its own lock
  std::recursive_mutex configFileMutex_;    // lock 2 of the order above

  mutable std::mutex mutex_;  // lock 3 of the order above; guards everything below
  config::Environment environment_;
  config::Config config_;
  api::Client apiClient_;
  std::shared_ptr<broker::Connection> messageQueueConnection_;
  std::optional<RememberedPrinter> lineprint_;
  bool activationCodePrinted_ = false;
  Error lastPollError_;
  std::optional<bool> backEndHealthy_;
  Error configWriteError_;
  bool configUnsaved_ = false;
};

}  // namespace quorvel::agent
