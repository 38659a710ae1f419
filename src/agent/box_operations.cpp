/*
 * Reduces back-end answers to what a caller can act on: a value, a pending code, or an error that
 * tells an empty answer from a failing back end. A failed call returns early, before any answer is
 * looked at. The two polls send the same request and differ in the field they take and in what
 * they make of a 400.
 */
#include "agent/box_operations.hpp"

#include <utility>

namespace quorvel::agent::box {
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
    // An empty string in a 200 counts as a failure, so success always carries a connection string.
    if (answer.JSON200->ConnectionString.empty()) return Fail("no connection string found");
    return std::move(answer.JSON200->ConnectionString);
  }
  if (answer.JSON400) {
    std::string code = std::move(answer.JSON400->Error);
    // Worked out before the code is moved into the error, since the move may leave it empty.
    const ErrorCode kind = isPending(code) ? ErrorCode::Pending : ErrorCode::Unknown;
    return Fail(std::move(code), kind);
  }
  return Fail(nothingFound("no connection string found", answer.StatusCode()));
}

Result<std::string> GetApiToken(const api::Client& client, config::Config config) {
  QUORVEL_TRY_ASSIGN(auto answer, client.GetQuorvelTokenAndConnectionString({}, config.QuorvelId,
                                                                            config.Identifier));
  // A 400's code is not read here: "authorization_pending" ends as "no token found", so only
  // GetConnectionString reports a pending approval.
  if (answer.JSON200 && !answer.JSON200->QuorvelToken.empty())
    return std::move(answer.JSON200->QuorvelToken);
  return Fail(nothingFound("no token found", answer.StatusCode()));
}

bool IsConnectedToMessageQueue(const std::shared_ptr<broker::Connection>& connection,
                               const std::string& queueName) {
  if (!connection) return false;
  auto channel = connection->Channel();
  if (!channel) return false;
  // Kept before the channel is closed, and the outcome of the close does not change it.
  const bool served = (*channel)->HasConsumer(queueName);
  (void)(*channel)->Close();
  return served;
}

}  // namespace quorvel::agent::box
