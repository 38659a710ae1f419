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

// The record of a change that could not be stored: the files merged as reloadConfig does, with
// `unsaved`'s values over them, and the client rebuilt from the result, all replaced at once, so
// the client that other threads take always goes with the record (a new token included).
[[nodiscard]] Status adoptConfig(ProcessState& state, const config::Config& unsaved);

// Stores `record` in "quorvel.conf" (the caller holds LockConfigFile) and reads it back; when the
// write fails, adopts it in memory to be written again at the next cycle. Every failure of the
// write is logged once while it lasts, `consequence` saying what waits for it; the first write
// that succeeds after one says so. Fails with the write's error, or ErrorCode::ConfigLoad.
[[nodiscard]] Status storeRecord(ProcessState& state, const config::Config& record,
                                 const char* consequence = "keeping the change in memory");

// Tries the write only ("quorvel.conf" unchanged when it works): before a step whose result
// must not be lost, such as creating the box. Logged as storeRecord logs.
[[nodiscard]] Status checkStorable(ProcessState& state, const char* consequence);

// Writes the record kept in memory since a failed write, when there is one.
[[nodiscard]] Status flushUnsavedConfig(ProcessState& state);

// reloadConfig, ending the process with status 1 when it fails.
void loadEnvConfig(ProcessState& state,
                   const std::optional<config::Config>& written = std::nullopt);

}  // namespace quorvel::agent
