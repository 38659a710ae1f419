#pragma once
// Sequential request/reply round trips through the broker, and the figures of a series.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::bench {

struct RoundTrips {
  double p50Ms = 0;
  double p99Ms = 0;
  double perSecond = 0;
};

// `warmUp` unmeasured requests, then `requests` measured ones, one at a time; every reply must
// be `expected`.
[[nodiscard]] Result<RoundTrips> MeasureRoundTrips(test::RequestClient& client,
                                                   const std::string& queue,
                                                   const std::string& body,
                                                   const std::string& expected, int requests,
                                                   int warmUp = 100);

// Sends `count` requests one at a time (no timing); every reply must be `expected`.
[[nodiscard]] Status SendRequests(test::RequestClient& client, const std::string& queue,
                                  const std::string& body, const std::string& expected, int count);

// Median, smallest and largest of a series (of rounds).
struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread SpreadOf(std::vector<double> values);

}  // namespace quorvel::bench
