#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::config {
namespace {

struct MergeCase {
  const char* name;
  Environment start;
  std::optional<std::string> dotEnv;  // nullopt: no ".env"
  std::optional<std::string> conf;    // nullopt: no "quorvel.conf"
  Environment want;
  bool loadFails;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

class EnvironmentMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(EnvironmentMerge, FilesOverrideInOrder) {
  const MergeCase& c = GetParam();
  test::TempDir dir;
  if (c.dotEnv) dir.WriteFile(".env", *c.dotEnv);
  if (c.conf) dir.WriteFile("quorvel.conf", *c.conf);
  Environment env = c.start;
  const Status status = LoadEnvFiles(env, dir.Path());
  EXPECT_EQ(!status, c.loadFails);
  EXPECT_EQ(env, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EnvironmentMerge,
    ::testing::Values(
        MergeCase{
            "NoFilesKeepEnvironment", {{"K", "e"}}, std::nullopt, std::nullopt, {{"K", "e"}}, true},
        MergeCase{"DotEnvReplacesEnvironment", {{"K", "e"}}, "K=d\n", "", {{"K", "d"}}, false},
        MergeCase{"ConfReplacesEnvironment", {{"K", "e"}}, "", "K=c\n", {{"K", "c"}}, false},
        MergeCase{"ConfWinsOverDotEnv",
                  {{"K", "e"}},
                  "K=d\nD=1\n",
                  "K=c\n",
                  {{"K", "c"}, {"D", "1"}},
                  false},
        MergeCase{
            "EnvironmentOnlyKeyStays", {{"E", "x"}}, "K=d\n", "", {{"E", "x"}, {"K", "d"}}, false},
        MergeCase{"MalformedDotEnvAppliesNothing",
                  {{"K", "e"}},
                  "K=d\nbroken\n",
                  "K=c\n",
                  {{"K", "e"}},
                  true},
        MergeCase{"MissingDotEnvStopsBeforeConf",
                  {{"K", "e"}},
                  std::nullopt,
                  "K=c\n",
                  {{"K", "e"}},
                  true},
        MergeCase{
            "MalformedConfKeepsDotEnv", {{"K", "e"}}, "K=d\n", "K=c\nbroken\n", {{"K", "d"}}, true},
        MergeCase{
            "DotEnvLineTooLong", {}, "A=1\nB=" + std::string(70000, 'x') + "\n", "C=1\n", {}, true},
        MergeCase{"ExpansionSeesOnlyItsOwnFile",
                  {{"E", "x"}},
                  "A=1\nK=<$E>\n",
                  "L=<$A>\n",
                  {{"E", "x"}, {"A", "1"}, {"K", "<>"}, {"L", "<>"}},
                  false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Environment, LoadedValueStaysWhenItsKeyLeavesTheFiles) {
  test::TempDir dir;
  dir.WriteFile(".env", "QUORVEL_CORE_API_URL=http://a\n");
  dir.WriteFile("quorvel.conf", "QUORVEL_TOKEN=t1\n");
  Environment env;
  ASSERT_TRUE(LoadEnvFiles(env, dir.Path()));
  dir.WriteFile(".env", "");
  dir.WriteFile("quorvel.conf", "QUORVEL_IDENTIFIER=i\n");
  ASSERT_TRUE(LoadEnvFiles(env, dir.Path()));
  EXPECT_EQ(env, (Environment{{"QUORVEL_CORE_API_URL", "http://a"},
                              {"QUORVEL_TOKEN", "t1"},
                              {"QUORVEL_IDENTIFIER", "i"}}));
}

TEST(Environment, SnapshotCopiesTheProcessEnvironment) {
  ASSERT_EQ(::setenv("QUORVEL_SNAPSHOT_PROBE", "a=b c", 1), 0);
  const Environment env = SnapshotEnvironment();
  ::unsetenv("QUORVEL_SNAPSHOT_PROBE");
  ASSERT_EQ(env.count("QUORVEL_SNAPSHOT_PROBE"), 1u);
  EXPECT_EQ(env.at("QUORVEL_SNAPSHOT_PROBE"), "a=b c");
  EXPECT_EQ(env.count("PATH"), ::getenv("PATH") != nullptr ? 1u : 0u);
}

}  // namespace
}  // namespace quorvel::config
