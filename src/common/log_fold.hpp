#pragma once
// Lines that would repeat, said once per window: the first line of a kind at once, lines of the
// same kind within the window after it only counted, and the count said once the window has
// passed. A kind that keeps coming is said once per window; one that stops coming for a whole
// window is forgotten, and its next line is said at once again. Pure: the caller gives the
// time and logs what it is given (agent/command_failures, the printers' readiness lines).

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvel {

class LogFold {
 public:
  using Clock = std::chrono::steady_clock;

  // What a window counted: `count` lines of `key` not said, the last with `detail`.
  struct Folded {
    std::string key;
    int count = 0;
    std::string detail;
    bool operator==(const Folded&) const = default;
  };
  struct Step {
    std::vector<Folded> due;  // windows that passed before the line (Due)
    bool say = false;         // the line itself is to be said now
  };

  explicit LogFold(std::chrono::milliseconds window) : window_(window) {}

  // The windows that passed by `now` with something counted, each given once.
  std::vector<Folded> Due(Clock::time_point now);
  // One line of `key` at `now`: Due first, then whether to say it or count it.
  Step Note(const std::string& key, Clock::time_point now, std::string detail = {});

  std::chrono::milliseconds Window() const { return window_; }
  // Kinds with a window open now (for tests: what the fold holds stays bounded).
  size_t Open() const { return open_.size(); }

 private:
  struct Run {
    Clock::time_point since;
    int count = 0;
    std::string detail;
  };
  std::chrono::milliseconds window_;
  std::map<std::string, Run> open_;
};

// A window's length as a log line says it: "60 s", "1.5 s".
std::string WindowText(std::chrono::milliseconds window);

// The window of the daemon's folds: a minute, unless set at start (the end-to-end tests
// shorten it).
inline constexpr std::chrono::milliseconds kLogFoldWindow{60000};
void SetLogFoldWindow(std::chrono::milliseconds window);
std::chrono::milliseconds LogFoldWindow();

}  // namespace quorvel
