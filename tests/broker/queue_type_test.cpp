// The queue type of the command servers, on the private broker (RabbitMQ 3.10 or 4, as the
// test run chose): what each type declares, that a second server of a queue gets nothing on
// either, and that a queue of the other type is served as it is without losing a request.

#include <thread>

#include "broker_test_util.hpp"
#include "support/child.hpp"
#include "support/log_capture.hpp"

namespace quorvel::broker::testing {
namespace {

constexpr QueueType kTypes[] = {QueueType::Classic, QueueType::Quorum};

DialOptions withType(const std::string& name, QueueType type) {
  DialOptions options = FastRepair(name);
  options.queueType = type;
  return options;
}

std::shared_ptr<Connection> dial(const std::string& name, QueueType type) {
  auto connection = Connection::Dial(test::Broker().amqpUrl, withType(name, type));
  EXPECT_TRUE(connection) << connection.error().Text();
  return connection ? *connection : nullptr;
}

// Each case once per type (the type the box declares), in parallel.
class QueueTypeTest : public BrokerTest, public ::testing::WithParamInterface<QueueType> {
 protected:
  void TearDown() override {
    for (const auto& queue : queues_)
      (void)client_->Delete(queue);
    BrokerTest::TearDown();
  }
  std::string Queue(const std::string& prefix) {
    queues_.push_back(test::UniqueName(prefix));
    return queues_.back();
  }
  std::vector<std::string> queues_;
};

TEST_P(QueueTypeTest, EachTypeIsDeclaredDurableWithItsArgumentsAndServed) {
  {
    const QueueType type = GetParam();
    const std::string queue = Queue("type");
    auto connection = dial(name_ + "-" + std::string(QueueTypeName(type)), type);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Serve(queue, recorder_.Handler()));
    auto reply = client_->Call(queue, "hello", kReplyTimeout);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "re:hello");

    auto described = test::DescribeQueue(queue);
    ASSERT_TRUE(described) << described.error().Text();
    EXPECT_TRUE(described->durable);
    EXPECT_EQ(described->type, QueueTypeName(type));
    auto arguments = test::QueueArguments(queue);
    ASSERT_TRUE(arguments) << arguments.error().Text();
    EXPECT_EQ(arguments->find("x-single-active-consumer") != std::string::npos,
              type == QueueType::Quorum)
        << *arguments;
    // The box's own check that its queue is served works on both.
    auto channel = connection->Channel();
    ASSERT_TRUE(channel) << channel.error().Text();
    EXPECT_TRUE((*channel)->HasConsumer(queue));
    (void)(*channel)->Close();
  }
}

// Two daemons serving one queue (a box's identity copied to a second board, a restarted daemon
// beside one that hangs on): only one may run the requests, or a receipt prints twice. The first
// server runs in a process of its own; this process's server comes second.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_P(QueueTypeTest, ASecondServerOfOneQueueNeverGetsDeliveriesUntilTheFirstIsGone) {
  {
    const QueueType type = GetParam();
    const std::string kind(QueueTypeName(type));
    const std::string queue = Queue("second");
    test::Command command;
    command.argv = {QUORVEL_QUEUE_SERVER, test::Broker().amqpUrl, queue, kind, "one"};
    test::Child first(command);
    ASSERT_TRUE(first.WaitForLog("Open queue: " + queue, 60s)) << first.Log();
    auto connection = dial(name_ + "-" + kind, type);
    ASSERT_TRUE(connection);
    Recorder second;
    // Its set-up succeeds; its consumer waits (quorum: single active consumer) or is refused and
    // tried again every repair delay (classic: exclusive).
    ASSERT_TRUE(connection->Serve(queue, second.Handler()));
    std::this_thread::sleep_for(4 * kRepairDelay);

    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i) {
      auto reply = client_->Call(queue, "r" + std::to_string(i), kReplyTimeout);
      ASSERT_TRUE(reply) << i << ": " << reply.error().Text();
      EXPECT_EQ(reply->body, "one:r" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(second.Requests().empty()) << second.Requests().size() << " went to the second";

    // Once the first is gone (killed) the second serves: it was waiting, not lost.
    first.Kill();
    auto reply = client_->Call(queue, "after", 60s);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "re:after");
    EXPECT_EQ(second.Requests(), std::vector<std::string>{"after"});
  }
}

// A fleet moving from one type to the other: the box's queue exists with the old type and may
// hold requests. The broker refuses the declaration (406 inequivalent arg 'x-queue-type'); the
// box serves the queue as it is, says so once, and every waiting request is answered.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_P(QueueTypeTest, AQueueOfTheOtherTypeIsServedAsItIsLoggedOnceAndLosesNoRequest) {
  {
    const QueueType wanted = GetParam();
    const QueueType existing =
        wanted == QueueType::Classic ? QueueType::Quorum : QueueType::Classic;
    const std::string kind(QueueTypeName(existing));
    const std::string queue = Queue("other");
    {
      auto before = dial(name_ + "-before-" + kind, existing);
      ASSERT_TRUE(before);
      ASSERT_TRUE(before->Serve(queue, [](const std::string&) { return ActionResult{"old", {}}; }));
    }
    ASSERT_TRUE(Eventually([&] {
      auto counts = client_->Inspect(queue);
      return counts && counts->consumers == 0;
    }));
    // Requests that arrive while no box serves the queue.
    constexpr int kWaiting = 5;
    for (int i = 0; i < kWaiting; ++i)
      ASSERT_TRUE(client_->Send({queue, "w" + std::to_string(i), "c-w" + std::to_string(i), true}));

    test::LogCapture log;
    const std::string connectionName = name_ + "-after-" + kind;
    auto after = dial(connectionName, wanted);
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->Serve(queue, recorder_.Handler()));
    for (int i = 0; i < kWaiting; ++i) {
      auto reply = client_->NextReply(kReplyTimeout);
      ASSERT_TRUE(reply) << i << ": " << reply.error().Text();
      EXPECT_EQ(reply->body, "re:w" + std::to_string(i));
    }
    auto described = test::DescribeQueue(queue);
    ASSERT_TRUE(described) << described.error().Text();
    EXPECT_EQ(described->type, kind);
    // The broker names the first argument that differs: x-single-active-consumer on 3.10,
    // x-queue-type on 4.
    const std::string line =
        "Queue '" + queue + "' exists with other arguments (inequivalent arg '";
    EXPECT_TRUE(log.Contains(line)) << log.Text();
    EXPECT_TRUE(log.Contains("): serving it as it is")) << log.Text();
    EXPECT_FALSE(log.Contains("Failed to declare a queue")) << log.Text();

    // The connection lost and mended: the consumer comes back on the queue as it is, without
    // another line.
    const auto closed = test::CloseConnectionsNamed(connectionName);
    ASSERT_TRUE(closed && *closed == 1);
    ASSERT_TRUE(client_->Send({queue, "again", "c-again", true}));
    auto reply = client_->NextReply(60s);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "re:again");
    const std::string text = log.Text();
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << text;

    // The operator's move: the drained queue deleted, the box declares it with its own type.
    ASSERT_TRUE(client_->Delete(queue));
    // (A request sent before the box declared it again would find no queue and be dropped.)
    ASSERT_TRUE(Eventually(
        [&] {
          auto counts = client_->Inspect(queue);
          return counts && counts->consumers == 1;
        },
        60s));
    reply = client_->Call(queue, "moved", kReplyTimeout);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "re:moved");
    auto now = test::DescribeQueue(queue);
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_EQ(now->type, QueueTypeName(wanted));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, QueueTypeTest, ::testing::ValuesIn(kTypes),
                         [](const auto& param) { return std::string(QueueTypeName(param.param)); });

}  // namespace
}  // namespace quorvel::broker::testing
