// What a peer can send or name beyond the protocol's or the board's limits: queue names longer
// than an AMQP short string and request bodies over kMaxRequestBody. Each is refused for its own
// server or request alone; the connection and every other server go on.

#include "broker_test_util.hpp"
#include "support/log_capture.hpp"

namespace quorvel::broker::testing {
namespace {

class LimitsTest : public BrokerTest {};

// A unique name padded to exactly `size` bytes.
std::string nameOfSize(std::size_t size) {
  std::string name = test::UniqueName("long");
  name.resize(size, 'x');
  return name;
}

TEST_F(LimitsTest, NamesLongerThanAmqpAllowsFailAloneAndTheConnectionStays) {
  const std::string served = test::UniqueName("limits");
  ASSERT_TRUE(connection_->Serve(served, recorder_.Handler()));
  auto ids = test::ConnectionsNamed(name_);
  ASSERT_TRUE(ids && ids->size() == 1);
  test::LogCapture log;

  struct Case {
    std::size_t size;
    bool serves;
  };
  // 250 bytes: a valid name whose consumer tag "consumer-<name>" would be too long.
  const Case cases[] = {{250, true}, {255, true}, {256, false}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string queue = nameOfSize(c.size);
    // A look at a queue that is not there closes the channel at the broker: one each.
    const auto hasConsumer = [&] {
      auto channel = connection_->Channel();
      EXPECT_TRUE(channel) << channel.error().Text();
      if (!channel) return false;
      const bool has = (*channel)->HasConsumer(queue);
      (void)(*channel)->Close();
      return has;
    };
    EXPECT_FALSE(hasConsumer());
    const auto serve = connection_->Serve(queue, recorder_.Handler());
    EXPECT_EQ(bool(serve), c.serves) << (serve ? "" : serve.error().Text());
    if (c.serves) {
      EXPECT_TRUE(hasConsumer());
      auto reply = client_->Call(queue, "hello", kReplyTimeout);
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->body, "re:hello");
      ASSERT_TRUE(client_->Delete(queue));
    } else {
      EXPECT_EQ(serve.error().Code(), ErrorCode::InvalidArgument);
      EXPECT_NE(serve.error().Text().find("longer than the 255 bytes AMQP allows"),
                std::string::npos)
          << serve.error().Text();
      auto channel = connection_->Channel();
      ASSERT_TRUE(channel) << channel.error().Text();
      EXPECT_FALSE((*channel)->DeclareQueue(queue));
      EXPECT_TRUE((*channel)->Close());
    }
    // The other server still answers on the same connection.
    auto reply = client_->Call(served, "still there", kReplyTimeout);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "re:still there");
  }
  EXPECT_TRUE(log.Contains("Failed to declare a queue: queue name of 256 bytes"));
  EXPECT_EQ(test::ConnectionsNamed(name_).value_or(std::vector<std::string>{}), *ids)
      << "the connection was replaced";
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(LimitsTest, RequestsOverTheCapGetTheRefusalWithoutReachingTheHandler) {
  const std::string queue = test::UniqueName("limits-body");
  ASSERT_TRUE(connection_->Serve(queue, recorder_.Handler(), "NOT OK"));
  test::LogCapture log;

  struct Case {
    std::string what;
    std::size_t size;
    std::string reply;  // empty: "re:" + body
  };
  const Case cases[] = {
      {"at the cap", kMaxRequestBody, ""},
      {"one byte over", kMaxRequestBody + 1, "NOT OK"},
      {"four times the cap", 4 * kMaxRequestBody, "NOT OK"},
      {"small after large ones", 5, ""},
  };
  std::size_t handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.size, 'a');
    body.back() = 'z';
    auto reply = client_->Call(queue, body, 60s);
    ASSERT_TRUE(reply) << reply.error().Text();
    if (c.reply.empty()) {
      ++handled;
      ASSERT_EQ(recorder_.Requests().size(), handled);
      EXPECT_TRUE(recorder_.Requests().back() == body) << "the handler got another body";
      EXPECT_TRUE(reply->body == "re:" + body);
    } else {
      EXPECT_EQ(reply->body, c.reply);
      EXPECT_EQ(recorder_.Requests().size(), handled);
      EXPECT_TRUE(
          log.Contains("Refused a request of " + std::to_string(c.size) + " bytes on " + queue));
    }
  }
  auto counts = client_->Inspect(queue);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->messages, 0u) << "every request was acknowledged";
}

}  // namespace
}  // namespace quorvel::broker::testing
