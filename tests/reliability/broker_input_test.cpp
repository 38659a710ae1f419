// Huge requests on the broker queues of a serving daemon: a print of the largest body a server
// takes (8 MiB) is printed whole in one transfer; 16 MiB (an eighth of the broker's largest
// message) on the other queues get their refusals; every queue keeps serving afterwards.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "e2e_world.hpp"
#include "reliability_support.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

TEST(BrokerInput, HugeRequestsAreAnsweredAndTheQueuesKeepServing) {
  TempDir dir;
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir, backend);
  dir.WriteFile("box/allowed_peripherals.txt", "04b8:0202 06e5:0001");
  daemon.Start({"receipt-printer", "cash-drawer"});
  const std::string printer = "2", drawer = "3";
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n", 60s)) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string boxQueue = uid + "-quorvel", printerQueue = uid + "-04b8-0202",
                    drawerQueue = uid + "-06e5-0001";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue, 60s)) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue, 60s)) << daemon.Log();
  auto client = RequestClient::Connect(Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();

  std::string huge(16 << 20, '\0');
  std::mt19937 rng(99);
  for (char& c : huge)
    c = static_cast<char>(rng());
  const auto call = [&](const std::string& queue, const std::string& body) {
    auto reply = (*client)->Call(queue, body, 120s);
    EXPECT_TRUE(reply) << queue << ": " << (reply ? "" : reply.error().Text());
    return reply ? reply->body : std::string("<no reply>");
  };

  const size_t printed = daemon.Writes(printer).size();
  const std::string largest = huge.substr(0, broker::kMaxRequestBody);
  EXPECT_EQ(call(printerQueue, largest), "OK") << daemon.Log().substr(0, 4000);
  const auto writes = daemon.Writes(printer);
  ASSERT_EQ(writes.size(), printed + 1);
  EXPECT_EQ(writes.back().size(), largest.size() * 2) << "hex digits of every byte";
  EXPECT_EQ(call(boxQueue, huge), "unknown action");
  EXPECT_EQ(call(drawerQueue, huge), "");

  // Every queue still serves, and the daemon runs on.
  EXPECT_EQ(call(boxQueue, "version"), "v.2.0.0\n");
  EXPECT_EQ(call(printerQueue, "after"), "OK");
  EXPECT_EQ(call(drawerQueue, "status"), "closed");
  EXPECT_EQ(daemon.Writes(drawer).size(), 0u);
  EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();
  EXPECT_EQ(SanitizerReports(daemon.Log()), "");
}

}  // namespace
}  // namespace quorvel::test
