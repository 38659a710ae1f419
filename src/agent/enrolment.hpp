#pragma once
// The back-end steps of the supervision cycle: the health check and the enrolment stages
// (create the box, print its activation code and poll for the connection string, fetch the
// token). Each step that learns a value stores it in "quorvel.conf" and reads it back.

#include <string>

#include "agent/state.hpp"
#include "common/error.hpp"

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

}  // namespace quorvel::agent
