#include "agent/enrolment.hpp"

#include <functional>
#include <utility>

#include "agent/config_load.hpp"
#include "agent/status_facts.hpp"
#include "common/logger.hpp"
#include "config/config.hpp"

namespace quorvel::agent {
namespace {

// An enrolment step learned a value: store the record and read it back. When the write fails
// (a full or read-only disk) the record and the client built from it are kept in memory all the
// same, published together, and written at the next cycle: the step is not taken again.
Status storeConfig(ProcessState& state, const std::function<void(config::Config&)>& change) {
  const auto fileLock = state.LockConfigFile();
  config::Config changed = state.Config();
  change(changed);
  Status stored = storeRecord(state, changed);
  if (!stored && stored.error().Code() == ErrorCode::ConfigLoad) return stored;
  return {};
}

}  // namespace

Status isOnline(ProcessState& state) {
  const bool healthy = box::ApiHealthCheck(state.ApiClient());
  // An enrolled box serves through an outage: a line at every cycle would bury the rest.
  statusFacts().SetHealth(healthy);
  const std::optional<bool> before = state.SetBackEndHealthy(healthy);
  if (healthy) {
    if (before == false) logger::Print("Vemo Core is healthy again");
    return {};
  }
  if (before != false) logger::Print("unable to connect to Vemo Core");
  return Fail("unable to connect to Vemo Core", ErrorCode::Unhealthy);
}

Result<std::string> createQuorvelInCore(ProcessState& state) {
  auto created = box::CreateQuorvelInCore(state.ApiClient());
  if (!created) return Fail(created.error());
  const auto& answer = *created;
  if (!answer || answer->ActivationCode.empty()) return Fail("unable to fetch new auth token");
  Status stored = storeConfig(state, [&](config::Config& c) {
    c.Identifier = answer->DeviceIdentifier;
    c.ActivationCode = answer->ActivationCode;
    c.QuorvelId = answer->QuorvelUid;
  });
  if (!stored && stored.error().Code() == ErrorCode::ConfigLoad) return Fail(stored.error());
  return answer->ActivationCode;
}

Status awaitConnection(ProcessState& state) {
  if (!state.ActivationCodePrinted()) {
    const auto lineprint = state.Lineprint();
    if (lineprint && lineprint->attached) {
      // Marked printed only once every write reached the printer; a failed printout is tried
      // whole at the next cycle. The code itself never goes to the log.
      if (Status printed = peripheral::PrintActivationCode(state.Peripherals(), lineprint->record,
                                                           state.Config().ActivationCode);
          printed) {
        state.SetActivationCodePrinted();
      } else {
        logger::Printf("failed to print activation code: %s\n", printed.error().Text());
      }
    }
  }
  auto connectionString = box::GetConnectionString(state.ApiClient(), state.Config());
  if (!connectionString) return Fail(connectionString.error());
  return storeConfig(state, [&](config::Config& c) { c.ConnectionString = *connectionString; });
}

Status fetchToken(ProcessState& state) {
  auto token = box::GetApiToken(state.ApiClient(), state.Config());
  if (!token) {
    logger::Print(token.error().Text());
    return Fail(token.error());
  }
  return storeConfig(state, [&](config::Config& c) { c.Token = *token; });
}

namespace box {
namespace {

// What a poll gives when the answer holds nothing to use: `text` alone for a 200 or 400 answer
// without one, and with the answer's code when it was neither, so a failing back end says so.
Error nothingFound(const char* text, int statusCode) {
  if (statusCode == 200 || statusCode == 400) return Error(text);
  return api::NotAccepted(statusCode).Context(text);
}

bool isPending(const std::string& code) {
  return code == apispec::kAuthorizationPending || code == apispec::kSlowDown;
}

}  // namespace

bool ApiHealthCheck(const api::Client& client) {
  const auto health = client.Health({});
  return health && health->JSON200 && health->JSON200->Status == apispec::kHealthOk;
}

Result<std::optional<apispec::QuorvelAutoRegisterResponse>> CreateQuorvelInCore(
    const api::Client& client) {
  QUORVEL_TRY_ASSIGN(auto created, client.CreateQuorvel({}));
  return std::move(created.JSON200);
}

Result<std::string> GetConnectionString(const api::Client& client, config::Config config) {
  QUORVEL_TRY_ASSIGN(auto answer, client.GetQuorvelTokenAndConnectionString({}, config.QuorvelId,
                                                                            config.Identifier));
  if (answer.JSON200) {
    if (answer.JSON200->ConnectionString.empty()) return Fail("no connection string found");
    return std::move(answer.JSON200->ConnectionString);
  }
  if (answer.JSON400) {
    std::string code = std::move(answer.JSON400->Error);
    const ErrorCode kind = isPending(code) ? ErrorCode::Pending : ErrorCode::Unknown;
    return Fail(std::move(code), kind);
  }
  return Fail(nothingFound("no connection string found", answer.StatusCode()));
}

Result<std::string> GetApiToken(const api::Client& client, config::Config config) {
  QUORVEL_TRY_ASSIGN(auto answer, client.GetQuorvelTokenAndConnectionString({}, config.QuorvelId,
                                                                            config.Identifier));
  if (answer.JSON200 && !answer.JSON200->QuorvelToken.empty())
    return std::move(answer.JSON200->QuorvelToken);
  return Fail(nothingFound("no token found", answer.StatusCode()));
}

}  // namespace box

}  // namespace quorvel::agent
