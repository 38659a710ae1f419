#pragma once
// The back-end steps of the supervision cycle: the health check and the enrolment stages
// (create the box, print its activation code and poll for the connection string, fetch the
// token). Each step that learns a value stores it in "quorvel.conf" and reads it back.

#include <optional>
#include <string>

#include "agent/state.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"

namespace quorvel::agent {

// The back end's health check; fails with ErrorCode::Unhealthy when it does not answer "OK".
// Logged once per change: "unable to connect to Vemo Core" when it starts failing (or fails
// first), "Vemo Core is healthy again" when it answers again.
[[nodiscard]] Status isOnline(ProcessState& state);

// Creates the box at the back end and stores its identifier, activation code and uid. Gives
// the activation code, also when the write failed (the values then stay in the record only);
// "unable to fetch new auth token" when no code came back; ErrorCode::ConfigLoad when the
// stored record could not be loaded.
[[nodiscard]] Result<std::string> createQuorvelInCore(ProcessState& state);

// Prints the activation code once per run on the remembered receipt printer, then polls for
// the connection string and stores it. The poll's errors as box::GetConnectionString gives
// them (ErrorCode::Pending while approval is awaited), a failed write, or ErrorCode::ConfigLoad.
[[nodiscard]] Status awaitConnection(ProcessState& state);

// Fetches the API token (logging a failure) and stores it; the client is rebuilt with it.
[[nodiscard]] Status fetchToken(ProcessState& state);

// What the box asks of the back end for itself: the health check, its creation and the polls for
// connection string and token. They keep no state and log nothing: the steps above decide what
// to log, store or retry.
namespace box {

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

}  // namespace box

}  // namespace quorvel::agent
