#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config_printer.hpp"

namespace quorvel::config {
namespace {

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
    EXPECT_EQ(EnvName(field), variable) << field;

  EXPECT_EQ(
      ConfigVariables(),
      (std::vector<std::string>{"QUORVEL_CONNECTION_STRING", "QUORVEL_QUORVEL_ID",
                                "QUORVEL_IDENTIFIER", "QUORVEL_ACTIVATION_CODE",
                                "QUORVEL_PERIPHERALS", "QUORVEL_TOKEN", "QUORVEL_CORE_API_URL"}));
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
