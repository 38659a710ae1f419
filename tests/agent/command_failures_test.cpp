// What the log says about failing commands: the first of a kind at once, identical ones within
// the window after it as one line with their count once it has passed, and never a request's
// bytes.

#include "agent/command_failures.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace quorvel::agent {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(FailureLines, FirstFailureAtOnceIdenticalOnesCountedOncePerWindow) {
  struct Step {
    int at;  // ms after the start
    const char* kind;
    const char* asked;
    std::optional<std::string> error;
    Lines lines;
  };
  const std::string q = "q1-04b8-0202";
  const std::string failed = "command on " + q + " failed";
  const std::vector<Step> steps{
      {0, "print", "print of 5 bytes", std::nullopt, {}},
      {0, "print", "print of 5 bytes", "stalled", {failed + ": print of 5 bytes: stalled"}},
      // Successes between failures end nothing: the failures of the window are counted.
      {100, "print", "print of 5 bytes", std::nullopt, {}},
      // Identical failures (the byte count aside) are counted, not logged.
      {200, "print", "print of 9 bytes", "stalled", {}},
      // Another error is another kind: its first failure at once.
      {300, "print", "print of 5 bytes", "timed out", {failed + ": print of 5 bytes: timed out"}},
      {400, "print", "print of 5 bytes", "stalled", {}},
      // The window has passed: its count, at the next command whatever its outcome.
      {1000,
       "print",
       "print of 5 bytes",
       std::nullopt,
       {failed + " 2 more times in 1 s: print: stalled"}},
      // Still failing: counted in the next window, with no first line of its own.
      {1100, "print", "print of 5 bytes", "stalled", {}},
      // A window that counted nothing ends silently and its kind is new again.
      {1300, "print", "print of 5 bytes", std::nullopt, {}},
      {1350, "print", "print of 5 bytes", "timed out", {failed + ": print of 5 bytes: timed out"}},
      {2000,
       "print",
       "print of 5 bytes",
       std::nullopt,
       {failed + " 1 more time in 1 s: print: stalled"}},
      {3000, "print", "print of 5 bytes", std::nullopt, {}},
      {3000, "print", "print of 5 bytes", "stalled", {failed + ": print of 5 bytes: stalled"}},
      // The same error of another kind of request is a kind of its own.
      {3000, "open", "open", "stalled", {failed + ": open: stalled"}},
      {3500, "status", "status", "stalled", {failed + ": status: stalled"}},
      {3600, "status", "status", "stalled", {}},
      {4500, "status", "status", std::nullopt, {failed + " 1 more time in 1 s: status: stalled"}},
  };
  LogFold fold(milliseconds(1000));
  const auto start = LogFold::Clock::now();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(failureLines(fold, q, s.kind, s.asked, s.error, start + milliseconds(s.at)), s.lines)
        << "step " << i << " at " << s.at << " ms";
  }
}

// A stall every third print and a printer flapping in and out of paper: a bounded number of
// lines per window, and every failure accounted for in them.
TEST(FailureLines, AStormIsSaidOncePerWindowAndEveryFailureCounted) {
  struct Storm {
    const char* name;
    int every;  // one failure in so many prints
    std::vector<std::string> errors;
  };
  const std::vector<Storm> storms{
      {"stall every third print", 3, {"stalled"}},
      {"flapping paper", 2, {"printer 04b8:0202 out of paper", "printer 04b8:0202 error"}},
  };
  for (const Storm& storm : storms) {
    LogFold fold(milliseconds(1000));
    const auto start = LogFold::Clock::now();
    size_t lines = 0, failures = 0, accounted = 0;
    const auto count = [&](const Lines& said) {
      for (const std::string& line : said) {
        ++lines;
        const auto more = line.find(" failed ");
        const auto failedAt = line.find(" failed: ");
        if (failedAt != std::string::npos) {
          ++accounted;
        } else if (more != std::string::npos) {
          accounted += std::stoul(line.substr(more + 8));
        }
      }
    };
    // 300 prints, one each 20 ms: 6 s.
    for (int i = 0; i < 300; ++i) {
      std::optional<std::string> error;
      if (i % storm.every == 0) {
        error = storm.errors[static_cast<size_t>(i / storm.every) % storm.errors.size()];
        ++failures;
      }
      count(failureLines(fold, "q", "print", "print of 12 bytes", error,
                         start + milliseconds(20 * i)));
    }
    count(failureLines(fold, "q", "print", "print of 12 bytes", std::nullopt,
                       start + milliseconds(20 * 300 + 1000)));
    EXPECT_EQ(accounted, failures) << storm.name;
    // Per kind a first line and one line per window (7 windows), never one per failure.
    EXPECT_LE(lines, storm.errors.size() * 8) << storm.name;
    EXPECT_GE(lines, storm.errors.size() * 2) << storm.name;
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(FailureLog, LogsNoBytesOfTheRequestAndCountsNotOk) {
  test::LogCapture log;
  FailureLog failures("q1-04b8-0202");
  const std::string receipt = "Total 12,50 secret-card-data";
  failures.Note(true, receipt, ActionResult{"", Error("device gone")});
  failures.Note(true, receipt, ActionResult{"NOT OK", std::nullopt});
  failures.Note(false, "open", ActionResult{"OK", std::nullopt});
  ActionResult cut{"", Error("timed out")};
  cut.outcome = Outcome::Unknown;
  cut.bytes = 4096;
  failures.Note(true, receipt, cut);
  EXPECT_EQ(describeRequest(true, receipt), "print of 28 bytes");
  EXPECT_EQ(describeRequest(false, "open\n"), "ignored");
  // A kick-port drawer's request comes by its type: a failed one is named so, not "ignored".
  EXPECT_EQ(describeRequest(false, "drawer-open"), "drawer-open");
  EXPECT_EQ(describeRequest(false, "drawer-status"), "drawer-status");
  EXPECT_TRUE(log.Contains("command on q1-04b8-0202 failed: print of 28 bytes: device gone"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("command on q1-04b8-0202 failed: print of 28 bytes: answered \"NOT OK\""))
      << log.Text();
  // A print cut off says how much of it the printer took.
  EXPECT_TRUE(
      log.Contains("command on q1-04b8-0202 failed: print of 28 bytes, 4096 taken: timed out"))
      << log.Text();
  EXPECT_EQ(log.Text().find("secret"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace quorvel::agent
