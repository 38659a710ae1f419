/*
 * Dials the test broker over amqps and checks both sides of certificate checking: a CA file given
 * in the URL lets the connection serve requests, and a broker that cannot be verified is refused
 * at Dial.
 */
#include "broker_test_util.hpp"

namespace quorvel::broker::testing {
namespace {

class TlsTest : public BrokerTest {};

TEST_F(TlsTest, ServesOverAmqpsWithThePrivateCa) {
  const std::string url = test::Broker().amqpsUrl + "?cacertfile=" + test::Broker().caFile;
  auto secure = Connection::Dial(url, FastRepair(test::UniqueName("quorvel-tls")));
  ASSERT_TRUE(secure) << secure.error().Text();
  const std::string queue = test::UniqueName("tls");
  ASSERT_TRUE((*secure)->Serve(queue, recorder_.Handler()));
  // The request goes through the fixture's own client, so the secure connection has only the
  // serving side.
  auto reply = client_->Call(queue, "over tls", kReplyTimeout);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "re:over tls");
  secure->reset();
}

TEST_F(TlsTest, BrokerNotVouchedForIsRefused) {
  const std::string& amqps = test::Broker().amqpsUrl;
  struct Case {
    std::string what;
    std::string url;
    std::string error;
  };
  // The first two cases fail when the broker's certificate is checked, the third already at
  // loading the CA file, so its error names the path.
  const Case cases[] = {
      {"a CA that signed nothing of the broker's",
       amqps + "?cacertfile=" + test::Broker().otherCaFile, "SSL peer cert verification failed"},
      {"the system trust store alone", amqps, "SSL peer cert verification failed"},
      {"a CA file that is not there", amqps + "?cacertfile=/nonexistent/ca.pem",
       "loading the CA file /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = Connection::Dial(c.url, FastRepair(name_));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find(c.error), std::string::npos) << refused.error().Text();
  }
}

}  // namespace
}  // namespace quorvel::broker::testing
