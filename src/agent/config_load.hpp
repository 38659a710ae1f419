#pragma once
// Reading the configuration back: the two files merged into the environment copy, the record
// bound from it and a new Core API client built from the record.

#include "agent/state.hpp"
#include "common/error.hpp"

namespace quorvel::agent {

// Merges ".env" and then "quorvel.conf" into the environment copy (a file that cannot be read
// ends the merge, silently), binds the record and builds the client with the copy's proxy
// settings; then replaces all three at once. On failure logs "Failed to load environment
// variable: %s\n" (binding) or the client's error, and returns it, leaving record and client.
[[nodiscard]] Status reloadConfig(ProcessState& state);

// reloadConfig, ending the process with status 1 when it fails.
void loadEnvConfig(ProcessState& state);

}  // namespace quorvel::agent
