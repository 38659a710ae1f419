#pragma once
// Reading the configuration back: the two files merged into the environment copy, the record
// bound from it and a new Core API client built from the record.

#include <optional>

#include "agent/state.hpp"
#include "common/error.hpp"

namespace quorvel::agent {

// Merges ".env" and then "quorvel.conf" into the environment copy, binds the record and builds
// the client with the copy's proxy settings; then replaces all three at once. Each file stands
// on its own: a missing ".env" counts as empty, and a file that cannot be read or parsed is
// logged (its name and line, never the line) and applies nothing, while the other still does.
// `written`, the record a write just stored, stands in for "quorvel.conf" when the file cannot
// be read back, so a failed read never brings back older values. On failure logs "Failed to
// load environment variable: %s\n" (binding) or the client's error, and returns it with
// ErrorCode::ConfigLoad, leaving record and client.
[[nodiscard]] Status reloadConfig(ProcessState& state,
                                  const std::optional<config::Config>& written = std::nullopt);

// reloadConfig, ending the process with status 1 when it fails.
void loadEnvConfig(ProcessState& state,
                   const std::optional<config::Config>& written = std::nullopt);

}  // namespace quorvel::agent
