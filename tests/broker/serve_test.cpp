#include <amqp.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "broker_test_util.hpp"
#include "support/log_capture.hpp"

namespace quorvel::broker::testing {
namespace {

class ServeTest : public BrokerTest {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ServeTest, RepliesCarryTheHandlersTextWithContentTypeAndCorrelationIdOnly) {
  const std::string queue = test::UniqueName("serve");
  test::LogCapture log;
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  EXPECT_TRUE(log.Contains("Open queue: " + queue));

  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::string> correlationId;
  };
  const Case cases[] = {
      {"text", "version", "c-1"},
      {"empty body", "", "c-2"},
      {"no correlation id", "abc", std::nullopt},
      {"1 MiB of every byte value", big, "c-big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client_->Send({queue, c.body, c.correlationId, true}));
    auto reply = client_->NextReply(kReplyTimeout);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "re:" + c.body);
    EXPECT_EQ(recorder_.Requests().back(), c.body);
    EXPECT_EQ(reply->contentType, "text/plain");
    EXPECT_EQ(reply->correlationId, c.correlationId);
    const std::uint32_t expected =
        AMQP_BASIC_CONTENT_TYPE_FLAG | (c.correlationId ? AMQP_BASIC_CORRELATION_ID_FLAG : 0);
    EXPECT_EQ(reply->propertyFlags, expected);
    EXPECT_TRUE(reply->headers.empty());
  }
}

TEST_F(ServeTest, HandlerErrorStillPublishesItsReplyText) {
  const std::string queue = test::UniqueName("serve-error");
  ASSERT_TRUE(connection_->Serve(queue, [](const std::string&) {
    // The error goes beside an empty text. The client gets that empty body as a normal reply and
    // never sees "printer is gone".
    return ActionResult{"", Error("printer is gone")};
  }));
  auto reply = client_->Call(queue, "print", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->contentType, "text/plain");
}

// A peripheral's queue tells beside each reply what its handler said happened; a handler that
// throws did nothing when it had not started on the device, and perhaps something when it had.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ServeTest, AQueueThatTellsOutcomesPutsThemInTheHeaders) {
  using Value = std::variant<std::string, std::int64_t>;
  struct Case {
    std::string request;
    std::optional<std::string> outcome;
    std::optional<std::int64_t> bytes;
  };
  const Case cases[] = {
      {"done 12", "done", 12},
      {"not-done 0", "not-done", 0},
      {"unknown 4096", "unknown", 4096},
      {"done", "done", std::nullopt},
      {"throw", "not-done", std::nullopt},
      {"throw started", "unknown", std::nullopt},
  };
  const std::string queue = test::UniqueName("serve-outcome");
  test::LogCapture log;
  ASSERT_TRUE(connection_->Serve(
      queue,
      [](const std::string& request, const StartedFn& started) {
        if (request.starts_with("throw")) {
          if (request == "throw started") (void)NoteStarted(started);
          throw std::runtime_error("the handler broke");
        }
        ActionResult result{"r", std::nullopt};
        const auto space = request.find(' ');
        const std::string word = request.substr(0, space);
        result.outcome = word == "done"       ? Outcome::Done
                         : word == "not-done" ? Outcome::NotDone
                                              : Outcome::Unknown;
        if (space != std::string::npos) result.bytes = std::stoull(request.substr(space + 1));
        return result;
      },
      "", Replies::WithOutcome));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = client_->Call(queue, c.request, kReplyTimeout);
    ASSERT_TRUE(reply) << reply.error().Text();
    std::map<std::string, Value> expected;
    if (c.outcome) expected[std::string(kOutcomeHeader)] = *c.outcome;
    if (c.bytes) expected[std::string(kBytesHeader)] = *c.bytes;
    EXPECT_EQ(reply->headers, expected);
    EXPECT_NE(reply->propertyFlags & AMQP_BASIC_HEADERS_FLAG, 0u);
  }
  EXPECT_TRUE(log.Contains("Command handler failed: the handler broke"));
}

TEST_F(ServeTest, RequestWithoutReplyToIsHandledAndAcknowledged) {
  const std::string queue = test::UniqueName("serve-noreply");
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  ASSERT_TRUE(client_->Send({queue, "lost", "c-lost", false}));
  // No reply will come for this request, so the recorder is the only sign that it was handled.
  ASSERT_TRUE(recorder_.WaitForCalls(1, kReplyTimeout));
  // With prefetch 1 the next request is delivered only after the first was acknowledged.
  auto reply = client_->Call(queue, "next", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:next");
  EXPECT_EQ(recorder_.Requests(), (std::vector<std::string>{"lost", "next"}));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ServeTest, HasConsumerTellsServedFromIdleAndMissingQueues) {
  const std::string served = test::UniqueName("served");
  const std::string idle = test::UniqueName("idle");
  const std::string missing = test::UniqueName("missing");
  ASSERT_TRUE(connection_->Serve(served, recorder_.Handler()));
  ASSERT_TRUE(client_->Declare(idle, true));

  test::LogCapture log;
  struct Case {
    std::string queue;
    bool expected;
  };
  for (const auto& c : {Case{served, true}, Case{idle, false}, Case{missing, false}}) {
    SCOPED_TRACE(c.queue);
    // Each case gets a channel of its own, because the broker closes the one that asks for a
    // missing queue and it could not serve another case.
    auto channel = connection_->Channel();
    ASSERT_TRUE(channel) << channel.error().Text();
    EXPECT_EQ((*channel)->HasConsumer(c.queue), c.expected);
    const auto closed = (*channel)->Close();
    if (c.queue == missing) {
      // The broker closed the channel over the failed inspection.
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().Code(), ErrorCode::Closed);
    } else {
      EXPECT_TRUE(closed) << closed.error().Text();
    }
  }
  EXPECT_TRUE(log.Contains("Failed to inspect queue '" + missing +
                           "': server channel error 404: NOT_FOUND - no queue '" + missing + "'"))
      << log.Text();
  // An idle queue exists, so "no consumer" is an ordinary answer there and leaves no error in the
  // log.
  EXPECT_FALSE(log.Contains("Failed to inspect queue '" + idle)) << log.Text();
  ASSERT_TRUE(client_->Delete(idle));
}

TEST_F(ServeTest, ServingAServedQueueAgainStartsNoSecondConsumer) {
  const std::string queue = test::UniqueName("serve-once");
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  // Counted after the first Serve, so the threads it started are included and any further one
  // shows as a difference.
  const int threads = test::ThreadCount();

  // Again, also from two threads at once, as the supervision cycle and the USB loop may do.
  std::thread other([&] { EXPECT_TRUE(connection_->Serve(queue, recorder_.Handler())); });
  EXPECT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  // The helper thread must be gone before the count below, or it would be counted too.
  other.join();

  EXPECT_EQ(test::ThreadCount(), threads);
  auto consumers = test::ListConsumers(queue);
  ASSERT_TRUE(consumers) << consumers.error().Text();
  ASSERT_EQ(consumers->size(), 1u);
  EXPECT_EQ(consumers->front().tag, "consumer-" + queue);
  EXPECT_TRUE(consumers->front().ackRequired);
  EXPECT_EQ(consumers->front().prefetchCount, 1);
  auto described = test::DescribeQueue(queue);
  ASSERT_TRUE(described) << described.error().Text();
  EXPECT_TRUE(described->durable);
  EXPECT_EQ(described->type, "classic");
  // The consumer is exclusive, so the broker itself would turn away a second one on this queue.
  EXPECT_EQ(described->exclusiveConsumerTag, "consumer-" + queue);
  auto reply = client_->Call(queue, "once", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(recorder_.Requests().size(), 1u);
}

TEST_F(ServeTest, FailedSetUpIsLoggedAndTheQueueCanBeServedLater) {
  const std::string queue = test::UniqueName("serve-conflict");
  // Serve asks for a durable queue; with the same name already declared non-durable, the broker
  // answers 406 and closes the channel.
  ASSERT_TRUE(client_->Declare(queue, /*durable=*/false));
  {
    test::LogCapture log;
    const auto served = connection_->Serve(queue, recorder_.Handler());
    ASSERT_FALSE(served);
    EXPECT_TRUE(
        log.Contains("Failed to declare a queue: server channel error 406: "
                     "PRECONDITION_FAILED - inequivalent arg 'durable'"))
        << log.Text();
    // "Open queue" belongs to a successful set-up only, so it must be missing here.
    EXPECT_FALSE(log.Contains("Open queue"));
  }
  // The failed server has ended: once the conflict is gone, the queue is served.
  ASSERT_TRUE(client_->Delete(queue));
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler()));
  auto reply = client_->Call(queue, "later", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:later");
}

TEST_F(ServeTest, ClosingAChannelTwiceGivesTheNotOpenError) {
  auto channel = connection_->Channel();
  ASSERT_TRUE(channel) << channel.error().Text();
  EXPECT_FALSE((*channel)->IsClosed());
  EXPECT_TRUE((*channel)->Close());
  EXPECT_TRUE((*channel)->IsClosed());
  // The second Close reports an error instead of passing silently, with the code Closed and a text
  // that speaks of the channel, not the connection.
  const auto again = (*channel)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), ErrorCode::Closed);
  EXPECT_EQ(again.error().Text(), "channel is not open");
  // HasConsumer has no error to return, so a closed channel reads as "no consumer".
  EXPECT_FALSE((*channel)->HasConsumer("anything"));
}

}  // namespace
}  // namespace quorvel::broker::testing
