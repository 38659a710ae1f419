// The daemon's copy of its environment and the merge of the two files into it.

#include <unistd.h>

#include "config/config.hpp"

extern char** environ;

namespace quorvel::config {

Environment SnapshotEnvironment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first occurrence of a name wins, as getenv sees it.
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

EnvFilesLoad LoadEnvFiles(Environment& env, const std::filesystem::path& dir) {
  EnvFilesLoad load;
  for (const char* name : {kEnvFileName, kConfigFileName}) {
    const std::filesystem::path path = (dir / name).lexically_normal();
    auto values = ReadEnvFile(path);
    if (!values) {
      // ".env" is optional: the back end's URL may come from the service's environment.
      const bool optional =
          std::string_view(name) == kEnvFileName && values.error().Code() == ErrorCode::NotFound;
      if (!optional) load.problems.push_back(values.error());
      continue;
    }
    for (auto& [key, value] : *values)
      env[key] = std::move(value);
    if (std::string_view(name) == kConfigFileName) load.configFileApplied = true;
  }
  return load;
}

}  // namespace quorvel::config
