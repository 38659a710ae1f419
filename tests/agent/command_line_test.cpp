#include "agent/command_line.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

const std::string kUsage = "Usage of prog:\n  -v\toutput log to stdout\n";

struct FlagCase {
  std::vector<const char*> args;  // after the program name
  bool verbose;
  std::optional<int> exitStatus;
  std::string message;
};

std::string describe(const std::vector<const char*>& args) {
  std::string text;
  for (const char* arg : args)
    text += std::string(" [") + arg + "]";
  return text.empty() ? " (none)" : text;
}

TEST(CommandLine, ParsesLikeGosFlagPackage) {
  const FlagCase cases[] = {
      {{}, false, std::nullopt, ""},
      {{"-v"}, true, std::nullopt, ""},
      {{"--v"}, true, std::nullopt, ""},
      {{"-v=true"}, true, std::nullopt, ""},
      {{"-v=1"}, true, std::nullopt, ""},
      {{"-v=t"}, true, std::nullopt, ""},
      {{"--v=T"}, true, std::nullopt, ""},
      {{"-v=TRUE"}, true, std::nullopt, ""},
      {{"-v=True"}, true, std::nullopt, ""},
      {{"-v=false"}, false, std::nullopt, ""},
      {{"-v=0"}, false, std::nullopt, ""},
      {{"-v=f"}, false, std::nullopt, ""},
      {{"-v=F"}, false, std::nullopt, ""},
      {{"--v=FALSE"}, false, std::nullopt, ""},
      {{"-v=False"}, false, std::nullopt, ""},
      {{"-v", "-v=false"}, false, std::nullopt, ""},
      // The first non-option, or "--", ends the options; the rest is ignored.
      {{"-v", "run", "-x"}, true, std::nullopt, ""},
      {{"-v", "false"}, true, std::nullopt, ""},
      {{"--", "-x"}, false, std::nullopt, ""},
      {{"-", "-x"}, false, std::nullopt, ""},
      // Help.
      {{"-h"}, false, 0, kUsage},
      {{"-help"}, false, 0, kUsage},
      {{"--h"}, false, 0, kUsage},
      {{"--help"}, false, 0, kUsage},
      {{"-v", "-help=no"}, true, 0, kUsage},
      // Errors.
      {{"-x"}, false, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--x=1"}, false, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-V"}, false, 2, "flag provided but not defined: -V\n" + kUsage},
      {{"-x", "-h"}, false, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-v=yes"}, false, 2, "invalid boolean value \"yes\" for -v: parse error\n" + kUsage},
      {{"-v="}, false, 2, "invalid boolean value \"\" for -v: parse error\n" + kUsage},
      {{"-v=a\"b\t"},
       false,
       2,
       "invalid boolean value \"a\\\"b\\t\" for -v: parse error\n" + kUsage},
      {{"---v"}, false, 2, "bad flag syntax: ---v\n" + kUsage},
      {{"-=v"}, false, 2, "bad flag syntax: -=v\n" + kUsage},
  };
  for (const FlagCase& c : cases) {
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ParsedCommandLine parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.exitStatus, c.exitStatus) << describe(c.args);
    EXPECT_EQ(parsed.message, c.message) << describe(c.args);
    if (!c.exitStatus) {
      EXPECT_EQ(parsed.options.verbose, c.verbose) << describe(c.args);
    }
  }
}

}  // namespace
}  // namespace quorvel::agent
