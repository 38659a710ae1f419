#pragma once
// The box's configuration record, the environment-style files it is read from (".env",
// "quorvel.conf") and the writer of "quorvel.conf".

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel::config {

// Field order matters: binding walks it and stops at the first absent variable.
struct Config {
  std::string ConnectionString;          // QUORVEL_CONNECTION_STRING
  std::string QuorvelId;                 // QUORVEL_QUORVEL_ID
  std::string Identifier;                // QUORVEL_IDENTIFIER
  std::string ActivationCode;            // QUORVEL_ACTIVATION_CODE
  std::vector<std::string> Peripherals;  // QUORVEL_PERIPHERALS
  std::string Token;                     // QUORVEL_TOKEN
  std::string CoreApiUrl;                // QUORVEL_CORE_API_URL

  bool operator==(const Config&) const = default;
};

// The daemon's version text (with its line feed), also the box's reply to "version".
inline constexpr std::string_view kVersion = "v.2.0.0\n";

inline constexpr const char* kConfigFileName = "quorvel.conf";
inline constexpr const char* kEnvFileName = ".env";

// The daemon's own view of its environment: a snapshot of the process environment taken at
// start, with the two files merged in. The process environment itself is never changed.
using Environment = std::map<std::string, std::string>;

// ---- the record and its variables ----

// The variable a Config field is bound to: "CoreApiUrl" -> "QUORVEL_CORE_API_URL".
std::string EnvName(std::string_view fieldName);

// The variables of the record's fields, in record order.
const std::vector<std::string>& ConfigVariables();

// Binds every field from `env`. Each variable must be present (an empty value will do);
// otherwise "required key QUORVEL_... missing value".
[[nodiscard]] Result<Config> BindConfig(const Environment& env);

// ---- the environment files ----

// Parses the text of an environment file. All or nothing: a line of 64 KiB or more, or a line
// without separator, fails the whole text. `$NAME` only sees earlier lines of the same text.
[[nodiscard]] Result<Environment> ParseEnvText(std::string_view text);

[[nodiscard]] Result<Environment> ReadEnvFile(const std::filesystem::path& path);

// A copy of the process environment.
Environment SnapshotEnvironment();

// Merges `dir`/.env and then `dir`/quorvel.conf into `env`, a file's values replacing those
// already there. Stops at the first file that cannot be read or parsed (that file and those
// after it apply nothing) and returns its error; keys that leave the files keep their values.
[[nodiscard]] Status LoadEnvFiles(Environment& env, const std::filesystem::path& dir = ".");

// ---- the configuration file ----

// The six lines of "quorvel.conf" for `config`. Values go unquoted when they read back
// unchanged, else in single quotes; a value that neither form carries (a line feed, say) is an
// error.
[[nodiscard]] Result<std::string> FormatConfigFile(const Config& config);

// Creates `dir`/quorvel.conf with the six empty keys, mode 0600. Logs and returns any error.
[[nodiscard]] Status CreateConfig(const std::filesystem::path& dir = ".");

// Replaces the content of the existing `dir`/quorvel.conf with the six lines of `config`, by
// writing a new file and renaming it over the old one. Fails, logging the error and leaving the
// file as it was, when the file is missing, a value cannot be written or the write fails.
[[nodiscard]] Status WriteConfig(const Config& config, const std::filesystem::path& dir = ".");

}  // namespace quorvel::config
