// Stops and starts the broker application: runs alone (RUN_SERIAL), since every connection to
// the private broker drops meanwhile.
#include "broker_test_util.hpp"
#include "support/log_capture.hpp"

namespace quorvel::broker::testing {
namespace {

Result<std::unique_ptr<test::RequestClient>> connectClient() {
  Result<std::unique_ptr<test::RequestClient>> client = Fail("not tried");
  Eventually(
      [&] {
        client = test::RequestClient::Connect(test::Broker().amqpUrl);
        return client.has_value();
      },
      30s);
  return client;
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(RestartTest, ServiceResumesAfterTheBrokerAppRestarts) {
  const std::string name = test::UniqueName("quorvel-restart");
  Recorder recorder;
  auto connection = Connection::Dial(test::Broker().amqpUrl, FastRepair(name));
  ASSERT_TRUE(connection) << connection.error().Text();
  const std::string queue = test::UniqueName("restart");
  ASSERT_TRUE((*connection)->Serve(queue, recorder.Handler()));
  {
    auto client = connectClient();
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE((*client)->Call(queue, "before", kReplyTimeout));
  }
  const int threads = test::ThreadCount();

  ASSERT_TRUE(test::RabbitmqCtl({"stop_app"}));
  {
    // While the broker is away: quick errors, and a server that cannot start ends.
    test::LogCapture log;
    auto channel = (*connection)->Channel();
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().Code(), ErrorCode::Closed);
    const std::string later = test::UniqueName("restart-later");
    EXPECT_FALSE((*connection)->Serve(later, recorder.Handler()));
    EXPECT_TRUE(log.Contains("Failed to open a channel: connection is not open")) << log.Text();
    ASSERT_TRUE(test::RabbitmqCtl({"start_app"}));
    // That queue can be served once the broker is back.
    ASSERT_TRUE(Eventually(
        [&] { return (*connection)->Serve(later, recorder.Handler()).has_value(); }, 10s));
  }

  auto client = connectClient();
  ASSERT_TRUE(client) << client.error().Text();
  auto reply = (*client)->Call(queue, "after", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:after");

  auto consumers = test::ListConsumers(queue);
  ASSERT_TRUE(consumers) << consumers.error().Text();
  ASSERT_EQ(consumers->size(), 1u);
  EXPECT_EQ(consumers->front().prefetchCount, 1);
  auto connections = test::ConnectionsNamed(name);
  ASSERT_TRUE(connections) << connections.error().Text();
  EXPECT_EQ(connections->size(), 1u);
  // One more server (the later queue's delivery thread), nothing else.
  EXPECT_EQ(test::ThreadCount(), threads + 1);
  connection->reset();
}

}  // namespace
}  // namespace quorvel::broker::testing
