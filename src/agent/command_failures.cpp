#include "agent/command_failures.hpp"

#include <fmt/format.h>

#include "common/logger.hpp"

namespace quorvel::agent {
namespace {

std::string kindOf(bool printer, const std::string& request) {
  if (printer) return "print";
  // A USB drawer's requests, and a kick-port drawer's by their type.
  if (request == "open" || request == "status" || request == "drawer-open" ||
      request == "drawer-status") {
    return request;
  }
  return "ignored";
}

}  // namespace

std::string describeRequest(bool printer, const std::string& request) {
  if (printer) return fmt::format("print of {} bytes", request.size());
  return kindOf(printer, request);
}

std::vector<std::string> failureLines(LogFold& fold, const std::string& queue,
                                      const std::string& kind, const std::string& asked,
                                      const std::optional<std::string>& error,
                                      LogFold::Clock::time_point now) {
  // The kind and the error make the failure's identity; the byte count of a print does not.
  const LogFold::Step step =
      error ? fold.Note(kind + ": " + *error, now) : LogFold::Step{fold.Due(now), false};
  std::vector<std::string> lines;
  for (const LogFold::Folded& folded : step.due) {
    lines.push_back(fmt::format("command on {} failed {} more time{} in {}: {}", queue,
                                folded.count, folded.count == 1 ? "" : "s",
                                WindowText(fold.Window()), folded.key));
  }
  if (step.say) lines.push_back(fmt::format("command on {} failed: {}: {}", queue, asked, *error));
  return lines;
}

void FailureLog::Note(bool printer, const std::string& request, const ActionResult& result) {
  std::optional<std::string> error;
  if (result.error) {
    error = result.error->Text();
  } else if (result.reply == "NOT OK") {
    error = "answered \"NOT OK\"";  // e.g. a printer without an OUT endpoint
  }
  std::string asked = describeRequest(printer, request);
  // A print cut off after the printer took some of it: part of it may be on paper.
  if (error && result.bytes && *result.bytes > 0) asked += fmt::format(", {} taken", *result.bytes);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines =
        failureLines(fold_, queue_, kindOf(printer, request), asked, error, LogFold::Clock::now());
  }
  for (const std::string& line : lines)
    logger::Print(line);
}

}  // namespace quorvel::agent
