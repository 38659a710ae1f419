// Whether a queue of the box is served, against the private RabbitMQ of the test run.

#include <chrono>

#include <gtest/gtest.h>

#include "agent/serving.hpp"
#include "support/broker/test_broker.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quorvel::agent::box {
namespace {

using namespace std::chrono_literals;

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BoxBroker, QueueIsConnectedOnlyWhileItHasAConsumer) {
  broker::DialOptions options;
  options.connectionName = test::UniqueName("box-conn");
  auto connection = broker::Connection::Dial(test::Broker().amqpUrl, options);
  ASSERT_TRUE(connection) << connection.error().Text();
  auto client = test::RequestClient::Connect(test::Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();

  const std::string queue = test::UniqueName("box-queue");
  {
    test::LogCapture log;  // the failed inspection of a missing queue is logged
    EXPECT_FALSE(IsConnectedToMessageQueue(*connection, queue)) << "no such queue";
  }
  ASSERT_TRUE((*client)->Declare(queue, true));
  EXPECT_FALSE(IsConnectedToMessageQueue(*connection, queue)) << "queue without consumer";

  ASSERT_TRUE((*connection)->Serve(queue, [](const std::string&) {
    return ActionResult{"served", std::nullopt, /*readOnly=*/true};
  }));
  EXPECT_TRUE(test::Eventually([&] { return IsConnectedToMessageQueue(*connection, queue); }, 10s));
  auto reply = (*client)->Call(queue, "anything", 10s);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "served");
}

TEST(BoxBroker, NoConnectionMeansNotServed) {
  EXPECT_FALSE(IsConnectedToMessageQueue(nullptr, "7f3c-quorvel"));
}

}  // namespace
}  // namespace quorvel::agent::box
