// When the link dials again: pauses drawn from a window that doubles with each failed dial, up to
// the ceiling, and starts over after a dial that succeeded.

#include "broker/redial.hpp"

#include <chrono>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::broker::detail {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(RedialPlan, WindowsDoubleWithEachFailureUpToTheCeiling) {
  struct Case {
    const char* name;
    ms interval, ceiling;
    // The pauses for draws 0 and just below 1, one pair per failure in a row.
    std::vector<std::pair<ms, ms>> windows;
  };
  const Case cases[] = {
      {"the daemon's",
       5s,
       60s,
       {{5s, 9999ms}, {10s, 19999ms}, {20s, 39999ms}, {30s, 59999ms}, {30s, 59999ms}}},
      {"ceiling below two intervals", 5s, 8s, {{5s, 7999ms}, {5s, 7999ms}}},
      {"ceiling of one interval: no spread", 5s, 5s, {{5s, 5s}, {5s, 5s}}},
      {"ceiling below the interval counts as the interval", 5s, 1s, {{5s, 5s}}},
      {"test interval",
       500ms,
       6s,
       {{500ms, 999ms}, {1s, 1999ms}, {2s, 3999ms}, {3s, 5999ms}, {3s, 5999ms}}},
  };
  for (const Case& c : cases) {
    RedialPlan low(c.interval, c.ceiling);
    RedialPlan high(c.interval, c.ceiling);
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_EQ(low.NextPause(0.0), c.windows[i].first) << c.name << ", failure " << i;
      EXPECT_EQ(high.NextPause(0.99999), c.windows[i].second) << c.name << ", failure " << i;
    }
  }
}

TEST(RedialPlan, DrawsSpreadUniformlyOverTheWindow) {
  RedialPlan plan(5s, 60s);
  const std::pair<double, ms> draws[] = {{0.25, 6250ms}, {0.5, 15000ms}, {0.75, 35s}};
  for (const auto& [draw, pause] : draws)
    EXPECT_EQ(plan.NextPause(draw), pause) << draw;
}

TEST(RedialPlan, ASuccessfulDialStartsOver) {
  RedialPlan plan(5s, 60s);
  for (int i = 0; i < 50; ++i)
    (void)plan.NextPause(0.0);
  EXPECT_EQ(plan.NextPause(0.0), 30s);
  plan.Connected();
  EXPECT_EQ(plan.NextPause(0.0), 5s);
  EXPECT_EQ(plan.NextPause(0.0), 10s);
}

TEST(RedialPlan, DrawsOutsideTheUnitRangeStayInTheWindow) {
  const double draws[] = {-1.0, 1.0, 7.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
  for (double draw : draws) {
    RedialPlan plan(5s, 60s);
    const ms pause = plan.NextPause(draw);
    EXPECT_GE(pause, 5s) << draw;
    EXPECT_LT(pause, 10s) << draw;
  }
}

}  // namespace
}  // namespace quorvel::broker::detail
