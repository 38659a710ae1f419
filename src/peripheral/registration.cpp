#include "peripheral/registration.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/logger.hpp"

namespace quorvel::peripheral {
namespace {

bool accepted(int statusCode) {
  return statusCode >= 200 && statusCode <= 299;
}

Error notAccepted(const std::string& what, int statusCode) {
  return api::NotAccepted(statusCode).Context(what);
}

// The status update lock. It guards no data but the order of the updates at the back end: held
// over each status update (the agent's main loop) and over the status-reset loop's look at the
// list before its update, so an update for a peripheral just plugged in never lands before the
// reset's "UNAVAILABLE" for it. A leaf of the agent's lock order: only the list's lock is taken
// under it, and it is never held with another.
std::mutex& statusUpdateMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool IsRegistered(const Peripheral& record, const config::Config& config) {
  const std::string key = record.ConfigKey();
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), key) !=
         config.Peripherals.end();
}

Status AddPeripheralToConfig(const Peripheral& record, config::Config config,
                             const std::filesystem::path& dir) {
  config.Peripherals.push_back(record.ConfigKey());
  return config::WriteConfig(config, dir);
}

Result<apispec::QuorvelPeripheralResponseSchema> RegisterDevice(const Peripheral& record,
                                                                const api::Client& apiClient,
                                                                const config::Config& config) {
  apispec::QuorvelPeripheralCreateSchema body;
  body.Identifier = record.MessageQueueName();
  body.Name = record.Name;
  body.PeripheralUid = record.Uid();
  body.Status = std::string(apispec::kAvailable);
  body.Type = record.Type;
  // Under the box's current identity, which a record made before enrolment does not carry.
  auto created = apiClient.RegisterPeripheral(apispec::Context{}, config.QuorvelId, body);
  if (!created)
    return Fail(created.error().Context("registering peripheral " + record.GetVidPid()));
  return created;
}

Status Save(const Peripheral& record, const api::Client& apiClient,
            const std::optional<apispec::QuorvelPeripheralStatusENUM>& status) {
  const std::string what = "updating peripheral " + record.GetVidPid();
  apispec::QuorvelPeripheralUpdateSchema body;
  body.Name = record.Name;
  body.Status = status;
  body.Type = record.Type;
  std::unique_lock updating(statusUpdateMutex());
  auto answer =
      apiClient.UpdatePeripheral(apispec::Context{}, record.QuorvelUid, record.PeripheralUid, body);
  updating.unlock();
  Error error;
  if (!answer) {
    error = answer.error().Context(what);
  } else if (!accepted(answer->StatusCode())) {
    error = notAccepted(what, answer->StatusCode());
  } else {
    return {};
  }
  logger::Print(error.Text());
  return Fail(error);
}

Status SetDefaultPeripheralStatus(const api::Client& apiClient, const config::Config& config,
                                  const PeripheralList& attached) {
  // The default page; an error is logged by the caller as it stands.
  QUORVEL_TRY_ASSIGN(const auto listed,
                     apiClient.ListPeripherals(apispec::Context{}, config.QuorvelId,
                                               apispec::GetQuorvelsPeripheralsParams{}));
  std::optional<Error> refused;
  for (const apispec::QuorvelPeripheralResponseSchema& item : listed.Items) {
    const std::string what = "marking peripheral " + item.QuorvelPeripheralUid + " unavailable";
    apispec::QuorvelPeripheralUpdateSchema body;
    body.Name = item.Name;
    body.Status = std::string(apispec::kUnavailable);
    body.Type = item.Type;
    std::unique_lock updating(statusUpdateMutex());
    // The list was fetched while nothing was attached; a peripheral plugged in since has been
    // (or is about to be) reported available and must stay so.
    if (attached.HasPeripheralUid(item.QuorvelPeripheralUid)) continue;
    auto answer = apiClient.UpdatePeripheral(apispec::Context{}, config.QuorvelId,
                                             item.QuorvelPeripheralUid, body);
    updating.unlock();
    if (!answer) {
      // The back end cannot be reached: the rest would fail alike; next time.
      Error error = answer.error().Context(what);
      logger::Print(error.Text());
      return Fail(error);
    }
    if (!accepted(answer->StatusCode())) {
      // One peripheral the back end refuses (deleted there: 404) does not hold up the others.
      Error error = notAccepted(what, answer->StatusCode());
      logger::Print(error.Text());
      if (!refused) refused = error;
    }
  }
  if (refused) return Fail(*refused);
  return {};
}

}  // namespace quorvel::peripheral
