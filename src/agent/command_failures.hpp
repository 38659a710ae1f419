#pragma once
// What the log says about the commands of one queue that fail: the first failure of a kind at
// once, and identical ones after it only as a count, when the run of them ends (a success or a
// different failure), so a printer that fails every request for an hour fills no log. A line
// names the queue, what was asked and the error; never the request's bytes. Pure decisions
// (failureLines); FailureLog keeps one queue's run for its command server.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/action.hpp"

namespace quorvel::agent {

// What a request asked, without its bytes: "print of 312 bytes", "open", "status", "ignored".
std::string describeRequest(bool printer, const std::string& request);

// The run of identical failures on a queue: same kind of request, same error text.
struct FailureRun {
  std::string kind;   // "print", "open", "status", "ignored"; empty: no run
  std::string error;  // the error's text
  int count = 0;      // failures in the run
};

// The lines to log for one outcome of a command on `queue`, and the run after it. `error`
// empty: the command did not fail.
std::vector<std::string> failureLines(FailureRun& run, const std::string& queue,
                                      const std::string& kind, const std::string& asked,
                                      const std::optional<std::string>& error);

// One queue's failures, for its command server's handler (which runs one request at a time;
// the lock only keeps that from being a promise).
class FailureLog {
 public:
  explicit FailureLog(std::string queue) : queue_(std::move(queue)) {}
  // Logs what failureLines gives for this request and its result.
  void Note(bool printer, const std::string& request, const ActionResult& result);

 private:
  const std::string queue_;
  std::mutex mutex_;  // guards run_
  FailureRun run_;
};

}  // namespace quorvel::agent
