/*
 * Serves the box's queue with the real box handler through the test broker and checks two replies
 * as a client gets them, so queue name, connection and handler are tried together.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "config/config.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::config {
namespace {

using namespace std::chrono_literals;

TEST(BoxBroker, TheBoxHandlerAnswersOnItsQueue) {
  broker::DialOptions options;
  options.connectionName = test::UniqueName("box-conn");
  auto connection = broker::Connection::Dial(test::Broker().amqpUrl, options);
  ASSERT_TRUE(connection) << connection.error().Text();
  auto client = test::RequestClient::Connect(test::Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();

  const std::string queue = BoxQueueName(test::UniqueName("box"));
  // Declared durable, as Serve declares it; a differing declaration would make the broker refuse
  // Serve.
  ASSERT_TRUE((*client)->Declare(queue, true));

  // The box's own server on its queue, answering with the box handler.
  ASSERT_TRUE((*connection)->Serve(queue, Action));
  auto reply = (*client)->Call(queue, "version", 10s);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "v.2.0.0\n");
  // Actions are matched by case, so "Version" is unknown. The known answer ends in a line feed,
  // this one does not.
  reply = (*client)->Call(queue, "Version", 10s);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "unknown action");
}

}  // namespace
}  // namespace quorvel::config
