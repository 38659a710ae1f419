#pragma once

namespace quorvel::agent {

// The daemon's entry: parses the command line, sets up logging and configuration, starts the
// activities and runs the supervision loop. Returns only for command-line errors and help.
int Main(int argc, char** argv);

}  // namespace quorvel::agent
