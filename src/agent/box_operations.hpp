#pragma once
// What the box asks of the back end and the broker for itself: the health check, its creation,
// the polls for connection string and token, and whether a queue of its own is served. They keep
// no state and log nothing: the enrolment and serving steps decide what to log, store or retry.

#include <memory>
#include <optional>
#include <string>

#include "broker/broker.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"

namespace quorvel::agent::box {

// True only when the health call succeeded with a 200 JSON answer whose status is "OK".
bool ApiHealthCheck(const api::Client& client);

// Creates the box at the back end. The answer when a 200 JSON came, none otherwise; only a
// failed call is an error.
[[nodiscard]] Result<std::optional<apispec::QuorvelAutoRegisterResponse>> CreateQuorvelInCore(
    const api::Client& client);

// Polls for the broker connection string with the box's QuorvelId and Identifier. A 400 JSON
// answer fails with its code as the text; "authorization_pending" and "slow_down" with
// ErrorCode::Pending. A 200 or 400 answer without a connection string fails with "no connection
// string found"; any other answer with "no connection string found: got non-2xx response code:
// <code>" (ErrorCode::NotFound for 404, else Transport).
[[nodiscard]] Result<std::string> GetConnectionString(const api::Client& client,
                                                      config::Config config);

// The same poll for the API token; without one, "no token found", with the answer's code
// appended as above when it was neither 200 nor 400.
[[nodiscard]] Result<std::string> GetApiToken(const api::Client& client, config::Config config);

// True when the queue (the box's or a peripheral's) has a consumer. No connection, or no
// channel, gives false.
bool IsConnectedToMessageQueue(const std::shared_ptr<broker::Connection>& connection,
                               const std::string& queueName);

}  // namespace quorvel::agent::box
