#include "common/log_fold.hpp"

#include <atomic>

#include <fmt/format.h>

namespace quorvel {
namespace {

// Set at start (and by tests), read when a fold is made.
std::atomic<std::chrono::milliseconds::rep> foldWindowMs{kLogFoldWindow.count()};

}  // namespace

void SetLogFoldWindow(std::chrono::milliseconds window) {
  foldWindowMs.store(window.count());
}

std::chrono::milliseconds LogFoldWindow() {
  return std::chrono::milliseconds(foldWindowMs.load());
}

std::vector<LogFold::Folded> LogFold::Due(Clock::time_point now) {
  std::vector<Folded> due;
  for (auto it = open_.begin(); it != open_.end();) {
    Run& window = it->second;
    if (now - window.since < window_) {
      ++it;
      continue;
    }
    if (window.count == 0) {  // a quiet window: the kind is new again
      it = open_.erase(it);
      continue;
    }
    due.push_back({it->first, window.count, std::move(window.detail)});
    // Still coming: the next window counts on, without a first line of its own.
    window = Run{now, 0, {}};
    ++it;
  }
  return due;
}

LogFold::Step LogFold::Note(const std::string& key, Clock::time_point now, std::string detail) {
  Step step{Due(now), false};
  const auto found = open_.find(key);
  if (found == open_.end()) {
    open_.emplace(key, Run{now, 0, {}});
    step.say = true;
    return step;
  }
  ++found->second.count;
  found->second.detail = std::move(detail);
  return step;
}

std::string WindowText(std::chrono::milliseconds window) {
  return fmt::format("{:g} s", static_cast<double>(window.count()) / 1000.0);
}

}  // namespace quorvel
