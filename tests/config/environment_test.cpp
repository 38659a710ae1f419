/*
 * Checks how LoadEnvFiles merges ".env" and then "quorvel.conf" into a map it changes in place,
 * and how SnapshotEnvironment copies the process environment. File values replace those already in
 * the map, the second file wins over the first, and keys that neither file names stay. Each file
 * applies whole or not at all: a failing one adds an entry to problems while the other still takes
 * effect. The configFileApplied flag follows "quorvel.conf" alone.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::config {
namespace {

// For both files nullopt and "" differ: nullopt writes no file, while "" writes an empty one,
// which loads without a problem and adds no keys.
struct MergeCase {
  const char* name;
  Environment start;
  std::optional<std::string> dotEnv;  // nullopt: no ".env"
  std::optional<std::string> conf;    // nullopt: no "quorvel.conf"
  Environment want;
  // What the load reports, with the directory left out of the file names.
  std::vector<std::string> problems = {};
};

void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

class EnvironmentMerge : public ::testing::TestWithParam<MergeCase> {};

// Problems are compared as an ordered list, so one about ".env" has to come before one about
// "quorvel.conf".
TEST_P(EnvironmentMerge, EachFileAppliesOnItsOwnInOrder) {
  const MergeCase& c = GetParam();
  test::TempDir dir;
  if (c.dotEnv) dir.WriteFile(".env", *c.dotEnv);
  if (c.conf) dir.WriteFile("quorvel.conf", *c.conf);
  // A copy, because the load writes into the map and the case is const.
  Environment env = c.start;
  const EnvFilesLoad load = LoadEnvFiles(env, dir.Path());
  EXPECT_EQ(env, c.want);
  std::vector<std::string> problems;
  for (const Error& problem : load.problems) {
    std::string text = problem.Text();
    const std::string prefix = dir.Path().string() + "/";
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix))
      text.erase(at, prefix.size());
    problems.push_back(text);
  }
  EXPECT_EQ(problems, c.problems);
  // The load converts to true only when there are no problems, even if one of the files was
  // applied.
  EXPECT_EQ(static_cast<bool>(load), c.problems.empty());
  // Derived from the case instead of stored in it: the file was written and no wanted problem
  // names it. A malformed ".env" alone therefore still gives true, and so does an empty
  // "quorvel.conf".
  const bool confApplies =
      c.conf && std::none_of(c.problems.begin(), c.problems.end(), [](const std::string& p) {
        return p.find("quorvel.conf") != std::string::npos;
      });
  EXPECT_EQ(load.configFileApplied, confApplies);
}

const std::string kNoSeparator = "Can't separate key from value";

INSTANTIATE_TEST_SUITE_P(
    Rules, EnvironmentMerge,
    ::testing::Values(
        MergeCase{"NoFilesKeepEnvironment",
                  {{"K", "e"}},
                  std::nullopt,
                  std::nullopt,
                  {{"K", "e"}},
                  {"open quorvel.conf: No such file or directory"}},
        MergeCase{"DotEnvReplacesEnvironment", {{"K", "e"}}, "K=d\n", "", {{"K", "d"}}},
        MergeCase{"ConfReplacesEnvironment", {{"K", "e"}}, "", "K=c\n", {{"K", "c"}}},
        MergeCase{
            "ConfWinsOverDotEnv", {{"K", "e"}}, "K=d\nD=1\n", "K=c\n", {{"K", "c"}, {"D", "1"}}},
        MergeCase{"EnvironmentOnlyKeyStays", {{"E", "x"}}, "K=d\n", "", {{"E", "x"}, {"K", "d"}}},
        // A missing ".env" is no fault: the URL may come from the service's environment.
        MergeCase{"MissingDotEnvCountsAsEmpty",
                  {{"K", "e"}, {"U", "u"}},
                  std::nullopt,
                  "K=c\n",
                  {{"K", "c"}, {"U", "u"}}},
        MergeCase{"MalformedDotEnvAppliesNothingButConfDoes",
                  {{"K", "e"}},
                  "K=d\nD=1\nsecret\n",
                  "C=1\n",
                  {{"K", "e"}, {"C", "1"}},
                  {"read .env: line 3: " + kNoSeparator}},
        MergeCase{"MalformedConfKeepsDotEnv",
                  {{"K", "e"}},
                  "K=d\n",
                  "K=c\nbroken\n",
                  {{"K", "d"}},
                  {"read quorvel.conf: line 2: " + kNoSeparator}},
        MergeCase{
            "BothMalformedEachReportedOnce",
            {{"K", "e"}},
            "x\ny\n",
            "K=c\n\nz\n",
            {{"K", "e"}},
            {"read .env: line 1: " + kNoSeparator, "read quorvel.conf: line 3: " + kNoSeparator}},
        MergeCase{"DotEnvLineTooLong",
                  {},
                  "A=1\nB=" + std::string(70000, 'x') + "\n",
                  "C=1\n",
                  {{"C", "1"}},
                  {"read .env: line 2: 64 KiB or longer"}},
        MergeCase{"ByteOrderMarksSkipped",
                  {},
                  "\xEF\xBB\xBFQUORVEL_CORE_API_URL=http://a\n",
                  "\xEF\xBB\xBFQUORVEL_IDENTIFIER=i\n",
                  {{"QUORVEL_CORE_API_URL", "http://a"}, {"QUORVEL_IDENTIFIER", "i"}}},
        MergeCase{"ExpansionSeesOnlyItsOwnFile",
                  {{"E", "x"}},
                  "A=1\nK=<$E>\n",
                  "L=<$A>\n",
                  {{"E", "x"}, {"A", "1"}, {"K", "<>"}, {"L", "<>"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Environment, UnreadableFilesAreReportedAndTheOtherStillApplies) {
  test::TempDir dir;
  // A directory under the file's name exists but cannot be read as a file, so it must be reported,
  // where an absent ".env" would pass silently.
  std::filesystem::create_directory(dir / ".env");
  dir.WriteFile("quorvel.conf", "K=c\n");
  Environment env;
  EnvFilesLoad load = LoadEnvFiles(env, dir.Path());
  ASSERT_EQ(load.problems.size(), 1u);
  EXPECT_EQ(load.problems[0].Text(), "read " + (dir / ".env").string() + ": Is a directory");
  EXPECT_TRUE(load.configFileApplied);
  EXPECT_EQ(env, (Environment{{"K", "c"}}));

  // Swaps the roles of the two files. The map is kept from the first load, so K=c is still
  // expected next to the new D=1.
  std::filesystem::remove(dir / ".env");
  dir.WriteFile(".env", "D=1\n");
  std::filesystem::remove(dir / "quorvel.conf");
  std::filesystem::create_directory(dir / "quorvel.conf");
  load = LoadEnvFiles(env, dir.Path());
  ASSERT_EQ(load.problems.size(), 1u);
  EXPECT_EQ(load.problems[0].Text(),
            "read " + (dir / "quorvel.conf").string() + ": Is a directory");
  EXPECT_FALSE(load.configFileApplied);
  EXPECT_EQ(env, (Environment{{"K", "c"}, {"D", "1"}}));
}

// Loading merges into the map and removes nothing: after the second load the URL and token from
// the first remain, though neither file names them now. A caller that wants dropped keys gone has
// to start from a fresh map.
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
  // The value holds "=" and a space to show that an entry is split at its first "=" and the rest
  // is kept whole. The last argument, 1, overwrites a value already set.
  ASSERT_EQ(::setenv("QUORVEL_SNAPSHOT_PROBE", "a=b c", 1), 0);
  // Taken before the variable is unset, so the checks below pass only if the map owns its strings.
  const Environment env = SnapshotEnvironment();
  ::unsetenv("QUORVEL_SNAPSHOT_PROBE");
  ASSERT_EQ(env.count("QUORVEL_SNAPSHOT_PROBE"), 1u);
  EXPECT_EQ(env.at("QUORVEL_SNAPSHOT_PROBE"), "a=b c");
  // PATH may be absent where the tests run, so the expected count follows the process itself.
  EXPECT_EQ(env.count("PATH"), ::getenv("PATH") != nullptr ? 1u : 0u);
}

}  // namespace
}  // namespace quorvel::config
