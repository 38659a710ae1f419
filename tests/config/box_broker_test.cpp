#include <chrono>

#include <gtest/gtest.h>

#include "common/action.hpp"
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

  const std::string queue = test::UniqueName("box") + "-quorvel";
  {
    test::LogCapture log;  // the failed inspection of a missing queue is logged
    EXPECT_FALSE(IsConnectedToMessageQueue(*connection, queue)) << "no such queue";
  }
  ASSERT_TRUE((*client)->Declare(queue, true));
  EXPECT_FALSE(IsConnectedToMessageQueue(*connection, queue)) << "queue without consumer";

  // A server on the queue (the box's own handler is the agent's).
  ASSERT_TRUE((*connection)->Serve(queue, [](const std::string& request) {
    return ActionResult{"got " + request, std::nullopt, /*readOnly=*/true};
  }));
  EXPECT_TRUE(test::Eventually([&] { return IsConnectedToMessageQueue(*connection, queue); }, 10s));
  auto reply = (*client)->Call(queue, "version", 10s);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "got version");
}

}  // namespace
}  // namespace quorvel::config
