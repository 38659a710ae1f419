#pragma once
// Runs tools/vemo-core-dev as a child process on a free loopback port for the life of the object.

#include <string>
#include <vector>

#include "support/child.hpp"

namespace quorvel::test {

class DevBackendProcess {
 public:
  // `program` is the path of vemo-core-dev; `flags` are added to its command line.
  explicit DevBackendProcess(const std::string& program, std::vector<std::string> flags = {});
  ~DevBackendProcess();  // SIGTERM, then waits for the exit
  DevBackendProcess(const DevBackendProcess&) = delete;
  DevBackendProcess& operator=(const DevBackendProcess&) = delete;

  // "http://127.0.0.1:PORT/", as the program printed it.
  const std::string& Url() const { return url_; }
  // Stops the program and returns its exit status (or -1).
  int Stop();
  // Sends `signal` to the program (SIGSTOP and SIGCONT freeze and thaw it).
  bool Signal(int signal) const { return child_.Signal(signal); }

 private:
  Child child_;
  std::string url_;
};

}  // namespace quorvel::test
