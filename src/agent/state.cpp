/*
 * Keeps the agent's shared values behind guards and gives other threads copies of them, never
 * references into the guarded data. Most methods are a single pass through shared_, so one call is
 * consistent in itself, but two calls in a row may see different states. USB reports and the
 * status book go through guards of their own, where a change can wake a waiting thread.
 */
#include "agent/state.hpp"

#include <utility>

namespace quorvel::agent {

ProcessState::ProcessState(config::Environment environment, std::filesystem::path dir)
    : dir_(std::move(dir)) {
  shared_.With([&](Shared& s) { s.environment = std::move(environment); });
}

config::Config ProcessState::Config() const {
  // The lambda's deduced return type is a plain value, so the record is copied inside the call;
  // returning a reference would let callers read it unguarded.
  return shared_.With([](const Shared& s) { return s.config; });
}

// The callback runs inside the shared_ call, so it must not call back into this object's accessors
// that use shared_. The copy returned already holds the change.
config::Config ProcessState::UpdateConfig(const std::function<void(config::Config&)>& change) {
  return shared_.With([&](Shared& s) {
    change(s.config);
    return s.config;
  });
}

api::Client ProcessState::ApiClient() const {
  return shared_.With([](const Shared& s) { return s.apiClient; });
}

std::shared_ptr<broker::Connection> ProcessState::MessageQueueConnection() const {
  return shared_.With([](const Shared& s) { return s.messageQueueConnection; });
}

void ProcessState::SetMessageQueueConnection(std::shared_ptr<broker::Connection> connection) {
  shared_.With([&](Shared& s) { s.messageQueueConnection = std::move(connection); });
}

void ProcessState::WakeStatusSync() {
  statuses_.Change([](StatusBook& book) { book.wake = true; });
}

void ProcessState::RecordUsbReport(UsbReport report) {
  reports_.Change([&](std::vector<UsbReport>& reports) { reports.push_back(std::move(report)); });
}

std::vector<UsbReport> ProcessState::TakeUsbReports(
    std::chrono::steady_clock::time_point deadline) {
  // Taking swaps in an empty vector, so a report is handed out once and one recorded later waits
  // for the next call.
  return reports_.WaitUntil(
      deadline, [](const std::vector<UsbReport>& reports) { return !reports.empty(); },
      [](std::vector<UsbReport>& reports) { return std::exchange(reports, {}); });
}

std::optional<RememberedPrinter> ProcessState::Lineprint() const {
  return shared_.With([](const Shared& s) { return s.lineprint; });
}

void ProcessState::SetLineprint(RememberedPrinter printer) {
  shared_.With([&](Shared& s) { s.lineprint = std::move(printer); });
}

bool ProcessState::ActivationCodePrinted() const {
  return shared_.With([](const Shared& s) { return s.activationCodePrinted; });
}

void ProcessState::SetActivationCodePrinted() {
  shared_.With([](Shared& s) { s.activationCodePrinted = true; });
}

Error ProcessState::LastPollError() const {
  return shared_.With([](const Shared& s) { return s.lastPollError; });
}

void ProcessState::SetLastPollError(Error error) {
  shared_.With([&](Shared& s) { s.lastPollError = std::move(error); });
}

std::optional<bool> ProcessState::BackEndHealthy() const {
  return shared_.With([](const Shared& s) { return s.backEndHealthy; });
}

std::optional<bool> ProcessState::SetBackEndHealthy(bool healthy) {
  // Gives the old verdict in the same step as storing the new: a first call with true gives none,
  // a following false gives true.
  return shared_.With(
      [&](Shared& s) { return std::exchange(s.backEndHealthy, std::optional<bool>(healthy)); });
}

bool ProcessState::HealthCheckRunning() const {
  return shared_.With([](const Shared& s) { return s.healthCheckRunning; });
}

void ProcessState::SetHealthCheckRunning(bool running) {
  shared_.With([&](Shared& s) { s.healthCheckRunning = running; });
}

Error ProcessState::ConfigWriteError() const {
  return shared_.With([](const Shared& s) { return s.configWriteError; });
}

bool ProcessState::ConfigUnsaved() const {
  return shared_.With([](const Shared& s) { return s.configUnsaved; });
}

Error ProcessState::NoteConfigWrite(const Status& written, bool unsaved) {
  return shared_.With([&](Shared& s) {
    s.configUnsaved = unsaved;
    // A successful write stores an empty error, so after a failure E the next success returns E
    // and clears it.
    return std::exchange(s.configWriteError, written ? Error() : written.error());
  });
}

config::Environment ProcessState::Environment() const {
  return shared_.With([](const Shared& s) { return s.environment; });
}

void ProcessState::Replace(config::Environment environment, config::Config config,
                           api::Client client) {
  // One call for all three, so no reader gets the new record beside the old client from within it;
  // the other items, such as the connection and health verdict, stay.
  shared_.With([&](Shared& s) {
    s.environment = std::move(environment);
    s.config = std::move(config);
    s.apiClient = std::move(client);
  });
}

void ProcessState::SetEnvironment(config::Environment environment) {
  shared_.With([&](Shared& s) { s.environment = std::move(environment); });
}

}  // namespace quorvel::agent
