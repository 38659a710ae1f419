#pragma once
// What the log says about the commands of one queue that fail: the first failure of a kind at
// once, and identical ones (same kind of request, same error) within a window after it (a
// minute) only as one line with their count once the window has passed, so that a printer that
// fails every request for an hour, or every third one, or flaps between ready and out of paper,
// fills no log. A line names the queue, what was asked and the error; never the request's bytes.
// Pure decisions (failureLines, over common/log_fold.hpp); FailureLog keeps one queue's fold for
// its command server.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/action.hpp"
#include "common/log_fold.hpp"

namespace quorvel::agent {

// What a request asked, without its bytes: "print of 312 bytes", "open", "status", "ignored".
std::string describeRequest(bool printer, const std::string& request);

// The lines to log for one outcome at `now` of a command on `queue`: the counts of the windows
// that passed first, then the failure itself when it is the first of its kind in its window.
// `kind`: "print", "open", "status", "ignored"; `error` empty: the command did not fail.
std::vector<std::string> failureLines(LogFold& fold, const std::string& queue,
                                      const std::string& kind, const std::string& asked,
                                      const std::optional<std::string>& error,
                                      LogFold::Clock::time_point now);

// One queue's failures, for its command server's handler (which runs one request at a time;
// the lock only keeps that from being a promise).
class FailureLog {
 public:
  explicit FailureLog(std::string queue, std::chrono::milliseconds window = LogFoldWindow())
      : queue_(std::move(queue)), fold_(window) {}
  // Logs what failureLines gives for this request and its result, now.
  void Note(bool printer, const std::string& request, const ActionResult& result);

 private:
  const std::string queue_;
  std::mutex mutex_;  // guards fold_
  LogFold fold_;
};

}  // namespace quorvel::agent
