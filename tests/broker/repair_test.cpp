#include <thread>

#include "broker_test_util.hpp"
#include "support/log_capture.hpp"

namespace quorvel::broker::testing {
namespace {

class RepairTest : public BrokerTest {
 protected:
  // The one consumer of `queue` is ours again, with its prefetch limit.
  void expectServedAgain(const std::string& queue) {
    std::vector<test::ConsumerInfo> consumers;
    ASSERT_TRUE(Eventually(
        [&] {
          auto listed = test::ListConsumers(queue);
          if (listed) consumers = *listed;
          return listed && consumers.size() == 1;
        },
        10s));
    EXPECT_EQ(consumers.front().tag, "consumer-" + queue);
    // A reopened channel carries no limit unless it is set again.
    EXPECT_EQ(consumers.front().prefetchCount, 1);
  }
};

TEST_F(RepairTest, ForcedCloseIsRepairedAndRequestsSentMeanwhileAreAnswered) {
  const std::string queue = test::UniqueName("repair-close");
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  ASSERT_TRUE(client_->Call(queue, "before", kReplyTimeout));
  const int threads = test::ThreadCount();

  auto closed = test::CloseConnectionsNamed(name_);
  ASSERT_TRUE(closed) << closed.error().Text();
  ASSERT_EQ(*closed, 1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->Send({queue, "during", "c-during", true}));
  auto reply = client_->NextReply(kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:during");
  EXPECT_EQ(reply->correlationId, "c-during");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  expectServedAgain(queue);
  EXPECT_EQ(test::ThreadCount(), threads);
  auto connections = test::ConnectionsNamed(name_);
  ASSERT_TRUE(connections) << connections.error().Text();
  EXPECT_EQ(connections->size(), 1u);
}

// What the daemon's watchdog reads: the link is up, down while it redials, up again; its thread
// waits for work between calls (not busy) and has ended after the drain.
TEST_F(RepairTest, HealthFollowsTheConnectionAndTheOwnerThread) {
  // Down for at least 2 s: time enough to see it on a busy machine.
  DialOptions options = FastRepair(test::UniqueName("quorvel-health"));
  options.repairDelay = 2s;
  auto dialled = Connection::Dial(test::Broker().amqpUrl, options);
  ASSERT_TRUE(dialled) << dialled.error().Text();
  const auto& connection = *dialled;
  const auto idle = [&] {
    const auto health = connection->Health();
    return health.connected && health.running && !health.busySince;
  };
  ASSERT_TRUE(Eventually(idle, 10s));
  auto closed = test::CloseConnectionsNamed(options.connectionName);
  ASSERT_TRUE(closed) << closed.error().Text();
  ASSERT_TRUE(Eventually([&] { return !connection->Health().connected; }, 10s));
  EXPECT_TRUE(connection->Health().running);
  ASSERT_TRUE(Eventually(idle, 20s));
  connection->Drain();
  const auto drained = connection->Health();
  EXPECT_FALSE(drained.connected);
  EXPECT_FALSE(drained.running);
}

TEST_F(RepairTest, HeartbeatsKeepAnIdleConnection) {
  // With a 1 s heartbeat the broker drops a silent client after about 2 s.
  DialOptions options = FastRepair(test::UniqueName("quorvel-heartbeat"));
  options.heartbeat = 1s;
  auto connection = Connection::Dial(test::Broker().amqpUrl, options);
  ASSERT_TRUE(connection) << connection.error().Text();
  const std::string queue = test::UniqueName("heartbeat");
  ASSERT_TRUE((*connection)->Serve(queue, recorder_.Handler()));
  auto before = test::ConnectionsNamed(options.connectionName);
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_EQ(before->size(), 1u);

  std::this_thread::sleep_for(4s);  // idle on purpose: only heartbeats keep it alive

  auto after = test::ConnectionsNamed(options.connectionName);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, *before);
  auto reply = client_->Call(queue, "still there", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  connection->reset();
}

TEST_F(RepairTest, RequestInHandWhenTheConnectionDropsRunsOnce) {
  const std::string queue = test::UniqueName("repair-redeliver");
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  recorder_.CloseGate();
  ASSERT_TRUE(client_->Send({queue, "slow", "c-slow", true}));
  ASSERT_TRUE(recorder_.WaitForCalls(1, kReplyTimeout));

  auto closed = test::CloseConnectionsNamed(name_);
  ASSERT_TRUE(closed) << closed.error().Text();
  ASSERT_EQ(*closed, 1);
  // The broker hands the unacknowledged request to the renewed consumer, flagged redelivered.
  ASSERT_TRUE(Eventually(
      [&] {
        auto queueInfo = test::DescribeQueue(queue);
        return queueInfo && queueInfo->consumers == 1 && queueInfo->messagesUnacknowledged == 1;
      },
      10s));
  recorder_.OpenGate();

  auto reply = client_->NextReply(kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:slow");
  EXPECT_EQ(reply->correlationId, "c-slow");
  // The redelivered copy got the remembered reply and was acknowledged, without the handler.
  ASSERT_TRUE(Eventually(
      [&] {
        auto queueInfo = test::DescribeQueue(queue);
        return queueInfo && queueInfo->messagesUnacknowledged == 0 && queueInfo->messagesReady == 0;
      },
      10s));
  EXPECT_EQ(recorder_.Requests(), std::vector<std::string>{"slow"});
  auto next = client_->Call(queue, "next", kReplyTimeout);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(recorder_.Requests().size(), 2u);
}

TEST_F(RepairTest, DeletedQueueIsDeclaredAndServedAgain) {
  const std::string queue = test::UniqueName("repair-deleted");
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  ASSERT_TRUE(client_->Call(queue, "before", kReplyTimeout));

  ASSERT_TRUE(client_->Delete(queue));
  // The broker cancels the consumer; the repair declares the queue and consumes again.
  ASSERT_TRUE(Eventually(
      [&] {
        auto counts = client_->Inspect(queue);
        return counts && counts->consumers == 1;
      },
      10s));
  auto reply = client_->Call(queue, "after", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:after");
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(RepairTest, QueueHeldByAnotherConsumerIsTakenOnceReleased) {
  const std::string queue = test::UniqueName("repair-held");
  ASSERT_TRUE(client_->Declare(queue, true));
  ASSERT_TRUE(client_->HoldExclusive(queue));

  test::LogCapture log;
  // The broker refuses the exclusive consume and closes the channel; set-up itself succeeded.
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  EXPECT_TRUE(log.Contains("Open queue: " + queue));
  {
    auto channel = connection_->Channel();
    ASSERT_TRUE(channel);
    EXPECT_TRUE((*channel)->HasConsumer(queue));  // the other consumer
    EXPECT_TRUE((*channel)->Close());
  }
  ASSERT_TRUE(client_->ReleaseExclusive());
  expectServedAgain(queue);
  auto reply = client_->Call(queue, "mine", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:mine");
  EXPECT_EQ(log.Text().find("Failed"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace quorvel::broker::testing
