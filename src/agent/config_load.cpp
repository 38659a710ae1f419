/*
 * Builds a configuration and its API client from the environment and the files, and puts them into
 * the state together only when both succeed. A changed record goes through storeRecord, which
 * writes it and reloads from disk, or adopts it from memory when the write fails. These functions
 * hold the config file lock while they call each other and take it again inside, so one thread
 * must be able to lock it repeatedly.
 */
#include "agent/config_load.hpp"

#include "agent/process.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {

Status reloadConfig(ProcessState& state, const std::optional<config::Config>& written) {
  const auto fileLock = state.LockConfigFile();
  config::Environment environment = state.Environment();
  const config::EnvFilesLoad loaded = config::LoadEnvFiles(environment, state.Dir());
  for (const Error& problem : loaded.problems)
    logger::Print(problem.Text());
  if (!loaded.configFileApplied && written) {
    // The file's values would have come last; the record just written takes their place.
    for (auto& [key, value] : config::ConfigFileValues(*written))
      environment[key] = std::move(value);
  }

  auto bound = config::BindConfig(environment);
  if (!bound) {
    // The configuration and client in use stay as they were; only the environment moves on to what
    // was just read.
    state.SetEnvironment(std::move(environment));
    logger::Printf("Failed to load environment variable: %s\n", bound.error().Text());
    return Fail(bound.error().Text(), ErrorCode::ConfigLoad);
  }
  auto client = api::NewClient(bound->CoreApiUrl, bound->Token,
                               apispec::ProxySettings::FromEnvironment(environment));
  if (!client) {
    state.SetEnvironment(std::move(environment));
    logger::Print(client.error().Text());
    return Fail(client.error().Text(), ErrorCode::ConfigLoad);
  }
  // Comes last because it moves all three: the client is built from the bound values and the
  // environment, so neither may be moved earlier.
  state.Replace(std::move(environment), std::move(*bound), std::move(*client));
  return {};
}

// The record is laid over the file's values, so an outdated quorvel.conf cannot win over it.
// Unlike in reloadConfig, a failure here leaves the state's environment untouched.
Status adoptConfig(ProcessState& state, const config::Config& unsaved) {
  const auto fileLock = state.LockConfigFile();
  config::Environment environment = state.Environment();
  (void)config::LoadEnvFiles(environment, state.Dir());  // its problems were logged at the load
  for (auto& [key, value] : config::ConfigFileValues(unsaved))
    environment[key] = std::move(value);
  auto bound = config::BindConfig(environment);
  if (!bound) {
    logger::Printf("Failed to load environment variable: %s\n", bound.error().Text());
    return Fail(bound.error().Text(), ErrorCode::ConfigLoad);
  }
  auto client = api::NewClient(bound->CoreApiUrl, bound->Token,
                               apispec::ProxySettings::FromEnvironment(environment));
  if (!client) {
    logger::Print(client.error().Text());
    return Fail(client.error().Text(), ErrorCode::ConfigLoad);
  }
  state.Replace(std::move(environment), std::move(*bound), std::move(*client));
  return {};
}

namespace {

// Logs a write's outcome when it differs from the last one's.
void noteWrite(ProcessState& state, const Status& written, bool unsaved, const char* consequence) {
  // An empty text stands for no earlier failure: two equal errors and then a success log one
  // failure line and one recovery line.
  const Error before = state.NoteConfigWrite(written, unsaved);
  if (written) {
    if (!before.Text().empty()) logger::Print("quorvel.conf can be written again");
    return;
  }
  if (written.error().Text() != before.Text()) {
    logger::Printf("Cannot write quorvel.conf: %s; %s\n", written.error().Text(), consequence);
  }
}

}  // namespace

// The write's error is returned even when the record was adopted and is in use, so a failure does
// not mean the old record still applies. If the adoption fails too, its ConfigLoad error comes
// back instead.
Status storeRecord(ProcessState& state, const config::Config& record, const char* consequence) {
  const auto fileLock = state.LockConfigFile();
  Status written = config::StoreConfig(record, state.Dir());
  noteWrite(state, written, !written, consequence);
  if (written) return reloadConfig(state, record);
  QUORVEL_TRY(adoptConfig(state, record));
  return written;
}

// Writes the current configuration back as a probe. Success clears the unsaved mark, as the record
// is then on disk; failure keeps the mark as it was, since the probe brought no new values.
Status checkStorable(ProcessState& state, const char* consequence) {
  const auto fileLock = state.LockConfigFile();
  Status written = config::StoreConfig(state.Config(), state.Dir());
  noteWrite(state, written, state.ConfigUnsaved() && !written, consequence);
  return written;
}

Status flushUnsavedConfig(ProcessState& state) {
  const auto fileLock = state.LockConfigFile();
  // Tested under the lock, so no other holder can store a record between this test and the write.
  if (!state.ConfigUnsaved()) return {};
  return storeRecord(state, state.Config());
}

void loadEnvConfig(ProcessState& state, const std::optional<config::Config>& written) {
  if (!reloadConfig(state, written)) exitProcess(1);
}

}  // namespace quorvel::agent
