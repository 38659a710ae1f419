#pragma once
// The box's configuration record and its file "quorvel.conf".

#include <filesystem>
#include <string>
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

inline constexpr const char* kConfigFileName = "quorvel.conf";
inline constexpr const char* kEnvFileName = ".env";

// Creates `dir`/quorvel.conf with the six empty keys, mode 0600.
[[nodiscard]] Status CreateConfig(const std::filesystem::path& dir = ".");

// Replaces the content of the existing `dir`/quorvel.conf with the six lines of `config`.
// Fails (and leaves the file as it was) when the file is missing or cannot be replaced.
[[nodiscard]] Status WriteConfig(const Config& config, const std::filesystem::path& dir = ".");

}  // namespace quorvel::config
