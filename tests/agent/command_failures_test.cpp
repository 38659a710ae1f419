// What the log says about failing commands: the first of a kind at once, identical ones only
// as a count when their run ends, and never a request's bytes.

#include "agent/command_failures.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace quorvel::agent {
namespace {

using Lines = std::vector<std::string>;

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(FailureLines, FirstFailureAtOnceRepeatsAsACountWhenTheRunEnds) {
  struct Step {
    const char* kind;
    const char* asked;
    std::optional<std::string> error;
    Lines lines;
  };
  const std::string q = "q1-04b8-0202";
  const std::vector<Step> steps{
      {"print", "print of 5 bytes", std::nullopt, {}},
      {"print",
       "print of 5 bytes",
       "stalled",
       {"command on " + q + " failed: print of 5 bytes: stalled"}},
      // Identical failures (the byte count aside) are counted, not logged.
      {"print", "print of 9 bytes", "stalled", {}},
      {"print", "print of 5 bytes", "stalled", {}},
      // Another error ends the run: its count, then the new failure.
      {"print",
       "print of 5 bytes",
       "timed out",
       {"command on " + q + " failed 3 times in all: print: stalled",
        "command on " + q + " failed: print of 5 bytes: timed out"}},
      // A run of one needs no count; a success ends it silently.
      {"print", "print of 5 bytes", std::nullopt, {}},
      {"open", "open", "stalled", {"command on " + q + " failed: open: stalled"}},
      {"status", "status", "stalled", {"command on " + q + " failed: status: stalled"}},
      {"status", "status", "stalled", {}},
      {"status",
       "status",
       std::nullopt,
       {"command on " + q + " failed 2 times in all: status: stalled"}},
      {"status", "status", std::nullopt, {}},
  };
  FailureRun run;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(failureLines(run, q, s.kind, s.asked, s.error), s.lines) << "step " << i;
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
  EXPECT_EQ(describeRequest(true, receipt), "print of 28 bytes");
  EXPECT_EQ(describeRequest(false, "open\n"), "ignored");
  EXPECT_TRUE(log.Contains("command on q1-04b8-0202 failed: print of 28 bytes: device gone"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("command on q1-04b8-0202 failed: print of 28 bytes: answered \"NOT OK\""))
      << log.Text();
  EXPECT_EQ(log.Text().find("secret"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace quorvel::agent
