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

Status LoadEnvFiles(Environment& env, const std::filesystem::path& dir) {
  for (const char* name : {kEnvFileName, kConfigFileName}) {
    auto values = ReadEnvFile(dir / name);
    if (!values) return Fail(values.error());
    for (auto& [key, value] : *values)
      env[key] = std::move(value);
  }
  return {};
}

}  // namespace quorvel::config
