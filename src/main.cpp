/*
 * Passes the command line to agent::Main and exits with its result.
 */
#include "agent/agent.hpp"

int main(int argc, char** argv) {
  return quorvel::agent::Main(argc, argv);
}
