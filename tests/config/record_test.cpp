#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/variables.hpp"
#include "config_printer.hpp"

namespace quorvel::config {
namespace {

bool isCapital(char c) {
  return c >= 'A' && c <= 'Z';
}

// The naming rule of the record's variables: "QUORVEL" and the words of the field's camel-case
// name, in capitals, joined by "_". A word is a run of non-capitals, or capitals followed by
// non-capitals; a run of two or more capitals before a capitalised word is a word of its own
// ("HTTPServer" -> HTTP, Server).
std::string ruleName(std::string_view field) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < field.size()) {
    std::size_t j = i;
    if (!isCapital(field[i])) {
      while (j < field.size() && !isCapital(field[j]))
        ++j;
    } else {
      while (j < field.size() && isCapital(field[j]))
        ++j;
      while (j < field.size() && !isCapital(field[j]))
        ++j;
    }
    words.push_back(field.substr(i, j - i));
    i = j;
  }
  std::string name = "quorvel";
  for (std::string_view word : words) {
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

// The table spells each name; the rule says what the names are, also for a field added later.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(ConfigRecord, VariableNamesFollowTheNamingRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"ConnectionString", "QUORVEL_CONNECTION_STRING"},
      {"QuorvelId", "QUORVEL_QUORVEL_ID"},
      {"Identifier", "QUORVEL_IDENTIFIER"},
      {"ActivationCode", "QUORVEL_ACTIVATION_CODE"},
      {"Peripherals", "QUORVEL_PERIPHERALS"},
      {"Token", "QUORVEL_TOKEN"},
      {"CoreApiUrl", "QUORVEL_CORE_API_URL"},
      // Runs of capitals.
      {"HTTPServer", "QUORVEL_HTTP_SERVER"},
      {"QuorvelID", "QUORVEL_QUORVEL_ID"},
      {"APIUrlV2", "QUORVEL_API_URL_V2"},
      {"ID", "QUORVEL_ID"},
      {"lowerStart", "QUORVEL_LOWER_START"},
  };
  for (const auto& [field, variable] : cases)
    EXPECT_EQ(ruleName(field), variable) << field;

  // Every field of the record has its row, in record order, named by the rule.
  const std::vector<std::string_view> fields{"ConnectionString", "QuorvelId",   "Identifier",
                                             "ActivationCode",   "Peripherals", "Token",
                                             "CoreApiUrl"};
  ASSERT_EQ(kVariables.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(kVariables[i].field, fields[i]);
    EXPECT_EQ(kVariables[i].name, ruleName(kVariables[i].field));
  }
  EXPECT_EQ(
      ConfigVariables(),
      (std::vector<std::string>{"QUORVEL_CONNECTION_STRING", "QUORVEL_QUORVEL_ID",
                                "QUORVEL_IDENTIFIER", "QUORVEL_ACTIVATION_CODE",
                                "QUORVEL_PERIPHERALS", "QUORVEL_TOKEN", "QUORVEL_CORE_API_URL"}));
}

// What a row sets is what it gives back: a field set through one row and read through another
// would pass binding and break the file.
TEST(ConfigRecord, EachRowSetsAndGivesItsOwnField) {
  for (const Variable& variable : kVariables) {
    Config config;
    variable.set(config, "a,b");
    for (const Variable& other : kVariables) {
      EXPECT_EQ(other.get(config), &other == &variable ? "a,b" : "")
          << variable.name << " " << other.name;
    }
  }
}

Environment fullEnvironment() {
  return {{"QUORVEL_CONNECTION_STRING", "amqp://u:p@broker:5672/"},
          {"QUORVEL_QUORVEL_ID", "7f3c"},
          {"QUORVEL_IDENTIFIER", "dev-1"},
          {"QUORVEL_ACTIVATION_CODE", "ABCD-1234"},
          {"QUORVEL_PERIPHERALS", "04b80202,06e50001"},
          {"QUORVEL_TOKEN", "tok"},
          {"QUORVEL_CORE_API_URL", "https://core.example/api"},
          {"UNRELATED", "x"}};
}

TEST(ConfigRecord, BindsEveryField) {
  auto config = BindConfig(fullEnvironment());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(*config, (Config{"amqp://u:p@broker:5672/",
                             "7f3c",
                             "dev-1",
                             "ABCD-1234",
                             {"04b80202", "06e50001"},
                             "tok",
                             "https://core.example/api"}));
}

TEST(ConfigRecord, EveryVariableIsRequiredButMayBeEmpty) {
  for (const std::string& variable : ConfigVariables()) {
    Environment env = fullEnvironment();
    env.erase(variable);
    auto missing = BindConfig(env);
    ASSERT_FALSE(missing) << variable;
    EXPECT_EQ(missing.error().Text(), "required key " + variable + " missing value");

    env[variable] = "";
    EXPECT_TRUE(BindConfig(env)) << variable << " present and empty";
  }
  auto none = BindConfig({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "required key QUORVEL_CONNECTION_STRING missing value");
}

TEST(ConfigRecord, PeripheralsSplitAtEveryComma) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"\xc2\xa0\xe2\x80\x83", {}},  // no-break space, em space
      {"04b80202", {"04b80202"}},
      {"04b80202,06e50001", {"04b80202", "06e50001"}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {" a , b", {" a ", " b"}},
  };
  for (const auto& [value, want] : cases) {
    Environment env = fullEnvironment();
    env["QUORVEL_PERIPHERALS"] = value;
    auto config = BindConfig(env);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->Peripherals, want) << "value '" << value << "'";
  }
}

}  // namespace
}  // namespace quorvel::config
