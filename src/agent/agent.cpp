#include "agent/agent.hpp"

namespace quorvel::agent {

int Main(int, char**) { return 0; }

}  // namespace quorvel::agent
