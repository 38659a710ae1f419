#include "agent/state.hpp"

#include <utility>

namespace quorvel::agent {

ProcessState::ProcessState(config::Environment environment, std::filesystem::path dir)
    : dir_(std::move(dir)), environment_(std::move(environment)) {}

config::Config ProcessState::Config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

config::Config ProcessState::UpdateConfig(const std::function<void(config::Config&)>& change) {
  std::lock_guard lock(mutex_);
  change(config_);
  return config_;
}

api::Client ProcessState::ApiClient() const {
  std::lock_guard lock(mutex_);
  return apiClient_;
}

std::shared_ptr<broker::Connection> ProcessState::MessageQueueConnection() const {
  std::lock_guard lock(mutex_);
  return messageQueueConnection_;
}

void ProcessState::SetMessageQueueConnection(std::shared_ptr<broker::Connection> connection) {
  std::lock_guard lock(mutex_);
  messageQueueConnection_ = std::move(connection);
}

std::optional<RememberedPrinter> ProcessState::Lineprint() const {
  std::lock_guard lock(mutex_);
  return lineprint_;
}

void ProcessState::SetLineprint(RememberedPrinter printer) {
  std::lock_guard lock(mutex_);
  lineprint_ = std::move(printer);
}

bool ProcessState::ActivationCodePrinted() const {
  std::lock_guard lock(mutex_);
  return activationCodePrinted_;
}

void ProcessState::SetActivationCodePrinted() {
  std::lock_guard lock(mutex_);
  activationCodePrinted_ = true;
}

Error ProcessState::LastPollError() const {
  std::lock_guard lock(mutex_);
  return lastPollError_;
}

void ProcessState::SetLastPollError(Error error) {
  std::lock_guard lock(mutex_);
  lastPollError_ = std::move(error);
}

std::optional<bool> ProcessState::BackEndHealthy() const {
  std::lock_guard lock(mutex_);
  return backEndHealthy_;
}

std::optional<bool> ProcessState::SetBackEndHealthy(bool healthy) {
  std::lock_guard lock(mutex_);
  return std::exchange(backEndHealthy_, healthy);
}

Error ProcessState::ConfigWriteError() const {
  std::lock_guard lock(mutex_);
  return configWriteError_;
}

bool ProcessState::ConfigUnsaved() const {
  std::lock_guard lock(mutex_);
  return configUnsaved_;
}

Error ProcessState::NoteConfigWrite(const Status& written, bool unsaved) {
  std::lock_guard lock(mutex_);
  configUnsaved_ = unsaved;
  return std::exchange(configWriteError_, written ? Error() : written.error());
}

config::Environment ProcessState::Environment() const {
  std::lock_guard lock(mutex_);
  return environment_;
}

void ProcessState::Replace(config::Environment environment, config::Config config,
                           api::Client client) {
  std::lock_guard lock(mutex_);
  environment_ = std::move(environment);
  config_ = std::move(config);
  apiClient_ = std::move(client);
}

void ProcessState::SetEnvironment(config::Environment environment) {
  std::lock_guard lock(mutex_);
  environment_ = std::move(environment);
}

}  // namespace quorvel::agent
