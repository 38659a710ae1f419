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
  state.Replace(std::move(environment), std::move(*bound), std::move(*client));
  return {};
}

void loadEnvConfig(ProcessState& state, const std::optional<config::Config>& written) {
  if (!reloadConfig(state, written)) exitProcess(1);
}

}  // namespace quorvel::agent
