// Huge requests on the broker queues of a serving daemon: a print of the largest body a server
// takes (8 MiB) is printed whole in one transfer; 16 MiB (an eighth of the broker's largest
// message) get their refusals, on a peripheral's queue told as not done; every queue keeps
// serving afterwards.

#include <cstdint>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "common/action.hpp"
#include "e2e_world.hpp"
#include "reliability_support.hpp"
#include "serving_box.hpp"

namespace quorvel::test {
namespace {

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BrokerInput, HugeRequestsAreAnsweredAndTheQueuesKeepServing) {
  ServingBox box;
  ASSERT_NO_FATAL_FAILURE(box.Start());
  const std::string printer = "2", drawer = "3";

  std::string huge(16 << 20, '\0');
  std::mt19937 rng(99);
  for (char& c : huge)
    c = static_cast<char>(rng());

  const size_t printed = box.daemon.Writes(printer).size();
  const std::string largest = huge.substr(0, broker::kMaxRequestBody);
  EXPECT_EQ(box.Call(box.printerQueue, largest), "OK") << box.daemon.Log().substr(0, 4000);
  const auto writes = box.daemon.Writes(printer);
  ASSERT_EQ(writes.size(), printed + 1);
  EXPECT_EQ(writes.back().size(), largest.size() * 2) << "hex digits of every byte";
  // Over the cap: refused before any handler; a peripheral's refusal says nothing was done.
  using Value = std::variant<std::string, std::int64_t>;
  const Value notDone = std::string(OutcomeName(Outcome::NotDone));
  auto refused = box.client->Call(box.printerQueue, huge, 120s);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->body, "NOT OK");
  EXPECT_EQ(refused->headers[std::string(kOutcomeHeader)], notDone);
  auto boxRefused = box.client->Call(box.boxQueue, huge, 120s);
  ASSERT_TRUE(boxRefused) << boxRefused.error().Text();
  EXPECT_EQ(boxRefused->body, "unknown action");
  EXPECT_TRUE(boxRefused->headers.empty());
  auto drawerRefused = box.client->Call(box.drawerQueue, huge, 120s);
  ASSERT_TRUE(drawerRefused) << drawerRefused.error().Text();
  EXPECT_EQ(drawerRefused->body, "");
  EXPECT_EQ(drawerRefused->headers[std::string(kOutcomeHeader)], notDone);

  // Every queue still serves, and the daemon runs on.
  EXPECT_EQ(box.Call(box.boxQueue, "version"), "v.2.0.0\n");
  EXPECT_EQ(box.Call(box.printerQueue, "after"), "OK");
  EXPECT_EQ(box.Call(box.drawerQueue, "status"), "closed");
  EXPECT_EQ(box.daemon.Writes(drawer).size(), 0u);
  EXPECT_FALSE(box.daemon.WaitExit(0ms)) << box.daemon.Log();
  EXPECT_EQ(SanitizerReports(box.daemon.Log()), "");
}

}  // namespace
}  // namespace quorvel::test
