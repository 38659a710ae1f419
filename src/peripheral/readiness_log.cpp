#include "peripheral/readiness_log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/log_fold.hpp"
#include "common/logger.hpp"

namespace quorvel::peripheral::detail {
namespace {

// One fold per printer, by vid:pid, for the life of the process (a printer plugged again
// keeps its own); the commands' threads and the USB polls note changes.
std::mutex foldsMutex;
std::map<std::string, LogFold> folds;  // guarded by foldsMutex

void sayDue(const PeripheralList& attached, const std::string& vidPid,
            const std::vector<LogFold::Folded>& due, std::chrono::milliseconds window) {
  if (due.empty()) return;
  const std::string now = ReadinessText(attached.PrinterConditionOf(vidPid).readiness);
  for (const LogFold::Folded& folded : due) {
    logger::Print(fmt::format("{} {} more time{} in {}; {} now", folded.key, folded.count,
                              folded.count == 1 ? "" : "s", WindowText(window), now));
  }
}

}  // namespace

void logReadiness(const PeripheralList& attached, const std::string& vidPid,
                  const std::string& line) {
  LogFold::Step step;
  std::chrono::milliseconds window{};
  {
    std::lock_guard lock(foldsMutex);
    LogFold& fold = folds.try_emplace(vidPid, LogFoldWindow()).first->second;
    step = fold.Note(line, LogFold::Clock::now());
    window = fold.Window();
  }
  sayDue(attached, vidPid, step.due, window);
  if (step.say) logger::Print(line);
}

void flushReadiness(const PeripheralList& attached, const std::string& vidPid) {
  std::vector<LogFold::Folded> due;
  std::chrono::milliseconds window{};
  {
    std::lock_guard lock(foldsMutex);
    const auto found = folds.find(vidPid);
    if (found == folds.end()) return;
    due = found->second.Due(LogFold::Clock::now());
    window = found->second.Window();
  }
  sayDue(attached, vidPid, due, window);
}

}  // namespace quorvel::peripheral::detail
