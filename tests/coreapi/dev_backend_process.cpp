#include "dev_backend_process.hpp"

#include <signal.h>

#include <stdexcept>

namespace quorvel::test {
namespace {

Command commandFor(const std::string& program, std::vector<std::string> flags) {
  Command command;
  command.argv = {program, "--quiet"};
  command.argv.insert(command.argv.end(), flags.begin(), flags.end());
  return command;
}

}  // namespace

DevBackendProcess::DevBackendProcess(const std::string& program, std::vector<std::string> flags)
    : child_(commandFor(program, std::move(flags))) {
  // Its first line is "listening on URL".
  const std::string prefix = "listening on ";
  std::string line;
  child_.WaitForLog("\n", 30s);
  line = child_.Log();
  line = line.substr(0, line.find('\n') + 1);
  if (line.rfind(prefix, 0) != 0 || line.back() != '\n') {
    Stop();
    throw std::runtime_error("vemo-core-dev did not start: " + child_.Log());
  }
  url_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

int DevBackendProcess::Stop() {
  const auto status = child_.Stop(SIGTERM, 30s);
  child_.Kill();
  return status && *status < 128 ? *status : -1;
}

DevBackendProcess::~DevBackendProcess() {
  Stop();
}

}  // namespace quorvel::test
