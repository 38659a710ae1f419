#include <chrono>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/broker/test_broker.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quorvel::config {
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

  const std::string queue = BoxQueueName(test::UniqueName("box"));
  {
    test::LogCapture log;  // the failed inspection of a missing queue is logged
    EXPECT_FALSE(IsConnectedToMessageQueue(*connection, queue)) << "no such queue";
  }
  ASSERT_TRUE((*client)->Declare(queue, true));
  EXPECT_FALSE(IsConnectedToMessageQueue(*connection, queue)) << "queue without consumer";

  // The box's own server on its queue, answering with the box handler.
  ASSERT_TRUE((*connection)->Serve(queue, Action));
  EXPECT_TRUE(test::Eventually([&] { return IsConnectedToMessageQueue(*connection, queue); }, 10s));
  auto reply = (*client)->Call(queue, "version", 10s);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "v.2.0.0\n");
  reply = (*client)->Call(queue, "Version", 10s);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "unknown action");
}

}  // namespace
}  // namespace quorvel::config
