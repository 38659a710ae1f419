/*
 * Note reduces a result to an error text or none, failureLines compares that with the queue's run,
 * and the lines are printed only after the mutex is released, so logging never holds it.
 */
#include "agent/command_failures.hpp"

#include <fmt/format.h>

#include "common/logger.hpp"

namespace quorvel::agent {
namespace {

// A request that is not exactly "open" or "status" becomes "ignored", which keeps the sender's own
// text out of the log.
std::string kindOf(bool printer, const std::string& request) {
  if (printer) return "print";
  if (request == "open" || request == "status") return request;
  return "ignored";
}

std::string repeated(const std::string& queue, const FailureRun& run) {
  return fmt::format("command on {} failed {} times in all: {}: {}", queue, run.count, run.kind,
                     run.error);
}

}  // namespace

std::string describeRequest(bool printer, const std::string& request) {
  if (printer) return fmt::format("print of {} bytes", request.size());
  return kindOf(printer, request);
}

// Three equal failures and then a success give one line at the first, none for the next two, then
// "failed 3 times in all". A different failure gets that count line before its own.
std::vector<std::string> failureLines(FailureRun& run, const std::string& queue,
                                      const std::string& kind, const std::string& asked,
                                      const std::optional<std::string>& error) {
  std::vector<std::string> lines;
  // The size is not compared: prints of 312 and 80 bytes with the same error share the kind
  // "print", so the second only raises the count.
  if (error && run.count > 0 && run.kind == kind && run.error == *error) {
    ++run.count;
    return lines;
  }
  // The run, if any, ends here; its first failure was logged when it began.
  if (run.count > 1) lines.push_back(repeated(queue, run));
  run = FailureRun{};
  if (error) {
    lines.push_back(fmt::format("command on {} failed: {}: {}", queue, asked, *error));
    run = FailureRun{kind, *error, 1};
  }
  return lines;
}

void FailureLog::Note(bool printer, const std::string& request, const ActionResult& result) {
  std::optional<std::string> error;
  if (result.error) {
    error = result.error->Text();
  } else if (result.reply == "NOT OK") {
    error = "answered \"NOT OK\"";  // e.g. a printer without an OUT endpoint
  }
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines = failureLines(run_, queue_, kindOf(printer, request), describeRequest(printer, request),
                         error);
  }
  for (const std::string& line : lines)
    logger::Print(line);
}

}  // namespace quorvel::agent
