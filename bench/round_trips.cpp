/*
 * Measures request/reply latency and throughput over one client, checking each reply against the
 * expected text. Warm-up and measured requests go through the same helper, and the first failure
 * ends the run, so figures come only from a complete series. A separate function condenses a list
 * of values into its median and extremes.
 */
#include "round_trips.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace quorvel::bench {
namespace {

using Clock = std::chrono::steady_clock;

Status call(test::RequestClient& client, const std::string& queue, const std::string& body,
            const std::string& expected) {
  auto reply = client.Call(queue, body, std::chrono::seconds(10));
  if (!reply) return Fail(fmt::format("{}: {}", queue, reply.error().Text()));
  if (reply->body != expected) {
    return Fail(fmt::format("{}: reply \"{}\", expected \"{}\"", queue, reply->body, expected));
  }
  return {};
}

}  // namespace

Result<RoundTrips> MeasureRoundTrips(test::RequestClient& client, const std::string& queue,
                                     const std::string& body, const std::string& expected,
                                     int requests, int warmUp) {
  QUORVEL_TRY(SendRequests(client, queue, body, expected, warmUp));
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(requests));
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto sent = Clock::now();
    QUORVEL_TRY(call(client, queue, body, expected));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  // Wall time of the whole loop, so the reply checks and bookkeeping between requests count
  // towards the rate too.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(samples.begin(), samples.end());
  RoundTrips figures;
  // Indexes the sorted samples directly, without interpolation: with 200 of them, p50 is
  // samples[100] and p99 is samples[198].
  figures.p50Ms = samples[samples.size() / 2];
  figures.p99Ms = samples[samples.size() * 99 / 100];
  figures.perSecond = requests / seconds;
  return figures;
}

Status SendRequests(test::RequestClient& client, const std::string& queue, const std::string& body,
                    const std::string& expected, int count) {
  for (int i = 0; i < count; ++i)
    QUORVEL_TRY(call(client, queue, body, expected));
  return {};
}

// Sorts its own copy, so the caller's series keeps its order; an empty series gives all zeros.
Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
  spread.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

}  // namespace quorvel::bench
