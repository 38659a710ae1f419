// A queue the broker loses without telling its consumer (seen on a loaded RabbitMQ 4 cluster: a
// quorum queue whose first declaration timed out was deleted after the box had consumed from
// it, and no cancel came): the box must find out at its next look and serve the queue again,
// not believe for good that it is served.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "holding_proxy.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(LostQueue, AQueueGoneWithoutACancelIsDeclaredAndServedAgain) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "box");
  HoldingProxy proxy(PortOf(Broker().amqpUrl));
  Backend backend({"--connection-string", proxy.Via(Broker().amqpUrl), "--auto-approve"});
  Daemon daemon(dir, backend);
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: ", 30s)) << daemon.Log();
  const std::string queue = backend.Box()["quorvelUid"].get<std::string>() + "-quorvel";
  const auto served = [&] {
    auto info = DescribeQueue(queue);
    return info && info->consumers == 1;
  };
  ASSERT_TRUE(Eventually(served)) << daemon.Log();

  proxy.DropCancels(true);
  ASSERT_TRUE(RabbitmqCtl({"delete_queue", queue}));
  // The cycle's look at the queue finds it gone, and then the queue is back with its consumer.
  ASSERT_TRUE(daemon.WaitForLog("Failed to inspect queue '" + queue + "'", 20s)) << daemon.Log();
  ASSERT_TRUE(Eventually(served, 30s)) << daemon.Log();
  auto client = RequestClient::Connect(Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();
  auto reply = (*client)->Call(queue, "version", 10s);
  ASSERT_TRUE(reply) << reply.error().Text() << daemon.Log();
  EXPECT_EQ(reply->body.rfind("v.", 0), 0u) << reply->body;
  EXPECT_EQ(daemon.CountInLog("Message queue connection lost"), 0u) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
