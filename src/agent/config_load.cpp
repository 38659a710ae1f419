#include "agent/config_load.hpp"

#include "agent/process.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {

Status reloadConfig(ProcessState& state) {
  const auto fileLock = state.LockConfigFile();
  config::Environment environment = state.Environment();
  // A missing or malformed file only ends the merge; binding goes on with what there is.
  (void)config::LoadEnvFiles(environment, state.Dir());

  auto bound = config::BindConfig(environment);
  if (!bound) {
    state.SetEnvironment(std::move(environment));
    logger::Printf("Failed to load environment variable: %s\n", bound.error().Text());
    return Fail(bound.error());
  }
  auto client = api::NewClient(bound->CoreApiUrl, bound->Token,
                               apispec::ProxySettings::FromEnvironment(environment));
  if (!client) {
    state.SetEnvironment(std::move(environment));
    logger::Print(client.error().Text());
    return Fail(client.error());
  }
  state.Replace(std::move(environment), std::move(*bound), std::move(*client));
  return {};
}

void loadEnvConfig(ProcessState& state) {
  if (!reloadConfig(state)) exitProcess(1);
}

}  // namespace quorvel::agent
