#pragma once
// The daemon's command line: one boolean option, -v, parsed the way Go's flag package does.

#include <optional>
#include <string>

namespace quorvel::agent {

struct CommandLine {
  bool verbose = false;  // -v: log to standard output instead of the system log
};

// Either the options to run with, or a status to end with after writing `message` (help or
// the error, then the usage text) to standard error.
struct ParsedCommandLine {
  CommandLine options;
  std::optional<int> exitStatus;  // 0 for help, 2 for a command-line error
  std::string message;
};

// Options take one or two hyphens and "=value"; "--" or the first argument that is not an
// option ends them, and the rest is ignored. argv[0] names the program in the usage text.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace quorvel::agent
