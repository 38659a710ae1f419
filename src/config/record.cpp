// Binding the Config record from an environment, and the names of its variables.

#include <array>
#include <cctype>
#include <utility>

#include "config/config.hpp"
#include "config/env_syntax.hpp"

namespace quorvel::config {
namespace {

constexpr std::string_view kPrefix = "quorvel";

bool isCapital(char c) {
  return c >= 'A' && c <= 'Z';
}

// Words of a camel-case name: a run of non-capitals; capitals followed by non-capitals; a
// trailing run of capitals. "CoreApiUrl" -> Core, Api, Url; "HTTPServer" -> HTTPServer.
std::vector<std::string_view> camelWords(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i;
    if (!isCapital(name[i])) {
      while (j < name.size() && !isCapital(name[j]))
        ++j;
    } else {
      while (j < name.size() && isCapital(name[j]))
        ++j;
      while (j < name.size() && !isCapital(name[j]))
        ++j;
    }
    words.push_back(name.substr(i, j - i));
    i = j;
  }
  return words;
}

using Setter = void (*)(Config&, const std::string&);

// Splits at every ","; blank (white space only) is the empty list. Pieces stay untrimmed.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> pieces;
  if (syntax::IsBlank(value)) return pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    pieces.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

struct Field {
  std::string_view name;
  Setter set;
};

constexpr std::array<Field, 7> kFields{{
    {"ConnectionString", [](Config& c, const std::string& v) { c.ConnectionString = v; }},
    {"QuorvelId", [](Config& c, const std::string& v) { c.QuorvelId = v; }},
    {"Identifier", [](Config& c, const std::string& v) { c.Identifier = v; }},
    {"ActivationCode", [](Config& c, const std::string& v) { c.ActivationCode = v; }},
    {"Peripherals", [](Config& c, const std::string& v) { c.Peripherals = splitList(v); }},
    {"Token", [](Config& c, const std::string& v) { c.Token = v; }},
    {"CoreApiUrl", [](Config& c, const std::string& v) { c.CoreApiUrl = v; }},
}};

}  // namespace

std::string EnvName(std::string_view fieldName) {
  std::string name(kPrefix);
  for (std::string_view word : camelWords(fieldName)) {
    // A run of two or more capitals before a capitalised word is a word of its own:
    // "HTTPServer" -> HTTP, Server.
    std::size_t capitals = 0;
    while (capitals < word.size() && isCapital(word[capitals]))
      ++capitals;
    if (capitals >= 2 && capitals < word.size()) {
      name.append("_").append(word.substr(0, capitals - 1));
      word.remove_prefix(capitals - 1);
    }
    name.append("_").append(word);
  }
  for (char& c : name)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

const std::vector<std::string>& ConfigVariables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const Field& field : kFields)
      list.push_back(EnvName(field.name));
    return list;
  }();
  return names;
}

Result<Config> BindConfig(const Environment& env) {
  Config config;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::string& variable = ConfigVariables()[i];
    const auto found = env.find(variable);
    if (found == env.end()) {
      return Fail("required key " + variable + " missing value", ErrorCode::NotFound);
    }
    kFields[i].set(config, found->second);
  }
  return config;
}

}  // namespace quorvel::config
