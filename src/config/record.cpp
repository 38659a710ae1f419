// The table of the record's variables, and binding the record from an environment.

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/env_syntax.hpp"
#include "config/variables.hpp"

namespace quorvel::config {
namespace {

// Splits at every ","; blank (white space only) is the empty list. Pieces stay untrimmed.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> pieces;
  if (syntax::isBlank(value)) return pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    pieces.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

std::string joinList(const std::vector<std::string>& pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += ',';
    text += pieces[i];
  }
  return text;
}

}  // namespace

// The file's lines come in an order of their own; the back end's URL is never written there (it
// comes from ".env" or the service's environment).
const std::array<Variable, 7> kVariables{{
    {"ConnectionString", "QUORVEL_CONNECTION_STRING", 4,
     [](Config& c, const std::string& v) { c.ConnectionString = v; },
     [](const Config& c) { return c.ConnectionString; }},
    {"QuorvelId", "QUORVEL_QUORVEL_ID", 3, [](Config& c, const std::string& v) { c.QuorvelId = v; },
     [](const Config& c) { return c.QuorvelId; }},
    {"Identifier", "QUORVEL_IDENTIFIER", 1,
     [](Config& c, const std::string& v) { c.Identifier = v; },
     [](const Config& c) { return c.Identifier; }},
    {"ActivationCode", "QUORVEL_ACTIVATION_CODE", 2,
     [](Config& c, const std::string& v) { c.ActivationCode = v; },
     [](const Config& c) { return c.ActivationCode; }},
    {"Peripherals", "QUORVEL_PERIPHERALS", 5,
     [](Config& c, const std::string& v) { c.Peripherals = splitList(v); },
     [](const Config& c) { return joinList(c.Peripherals); }},
    {"Token", "QUORVEL_TOKEN", 6, [](Config& c, const std::string& v) { c.Token = v; },
     [](const Config& c) { return c.Token; }},
    {"CoreApiUrl", "QUORVEL_CORE_API_URL", 0,
     [](Config& c, const std::string& v) { c.CoreApiUrl = v; },
     [](const Config& c) { return c.CoreApiUrl; }},
}};

const std::vector<std::string>& ConfigVariables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const Variable& variable : kVariables)
      list.emplace_back(variable.name);
    return list;
  }();
  return names;
}

Result<Config> BindConfig(const Environment& env) {
  Config config;
  for (const Variable& variable : kVariables) {
    const auto found = env.find(std::string(variable.name));
    if (found == env.end()) {
      return Fail("required key " + std::string(variable.name) + " missing value",
                  ErrorCode::NotFound);
    }
    variable.set(config, found->second);
  }
  return config;
}

}  // namespace quorvel::config
