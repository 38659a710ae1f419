/*
 * Checks how broker URLs are read and masked, and that the broker password stays out of the log.
 * The URL tests are pure string work; the last one needs the running test broker, provokes one
 * failure after another while a log capture is active, and searches the captured text once at the
 * end.
 */
#include "broker/amqp.hpp"
#include "broker_test_util.hpp"
#include "common/logger.hpp"
#include "support/log_capture.hpp"
#include "support/url_redaction_cases.hpp"

namespace quorvel::broker::testing {
namespace {

TEST(RedactUrlTest, HidesThePasswordAndNothingElse) {
  for (const auto& c : quorvel::test::kRedactedUrls)
    EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
}

TEST(ParseUrlTest, ReadsSchemeDefaultsVhostAndCaFile) {
  struct Case {
    std::string url;
    bool tls;
    int port;
    std::string vhost;
    std::string caFile;
  };
  // Without a port the scheme decides: 5672 for amqp, 5671 for amqps. A missing or empty path
  // gives vhost "/", as "/%2f" does once decoded, while "/box" gives "box". In the last URL the
  // extra heartbeat parameter must not disturb cacertfile.
  const Case cases[] = {
      {"amqp://u:p@h", false, 5672, "/", ""},
      {"amqp://u:p@h/", false, 5672, "/", ""},
      {"amqps://u:p@h", true, 5671, "/", ""},
      {"amqp://u:p@h:1234/%2f", false, 1234, "/", ""},
      {"amqp://u:p@h/box", false, 5672, "box", ""},
      {"amqps://u:p@h:5671/?cacertfile=%2Fetc%2Fca.pem&heartbeat=5", true, 5671, "/",
       "/etc/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = ParseUrl(c.url);
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->host, "h");
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->user, "u");
    EXPECT_EQ(target->password, "p");
    EXPECT_EQ(target->vhost, c.vhost);
    EXPECT_EQ(target->caCertFile, c.caFile);
  }
  // Unencoded '?' and '@' in a password are taken as part of it.
  for (const std::string password : {"p?ss", "p@ss", "12?x", "p#ss", "a@b?c#d@e"}) {
    SCOPED_TRACE(password);
    auto target = ParseUrl("amqp://u:" + password + "@h:1234/box?cacertfile=/ca.pem");
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(target->password, password);
    EXPECT_EQ(target->host, "h");
    EXPECT_EQ(target->port, 1234);
    EXPECT_EQ(target->vhost, "box");
    EXPECT_EQ(target->caCertFile, "/ca.pem");
  }
  auto bad = ParseUrl("http://u:topsecret@h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(bad.error().Text().find("topsecret"), std::string::npos) << bad.error().Text();
}

// Every path that logs or returns an error, the way the daemon logs them: the broker password
// shows nowhere.
TEST(SecretsTest, PasswordNeverReachesALogLine) {
  const auto& broker = test::Broker();
  const std::string password = broker.password;
  // The '@' stays in front, so a URL below needs only scheme, user and password before it.
  const std::string host = broker.amqpUrl.substr(broker.amqpUrl.find('@'));
  test::LogCapture log;
  const auto logDialError = [](const std::string& url) {
    auto dialled = Connection::Dial(url, FastRepair("quorvel-secrets"));
    if (!dialled)
      logger::Printf("%s: %s", "failed to connect to message queue", dialled.error().Text());
    return dialled;
  };

  // The wrong password contains the real one, so the final search would also notice a leak of this
  // attempt.
  EXPECT_FALSE(logDialError("amqp://quorvel:wrong-" + password + host));
  EXPECT_FALSE(logDialError("amqp://quorvel:" + password + "@localhost:1"));
  EXPECT_FALSE(logDialError("amqp://quorvel:" + password + "@localhost:notaport"));
  EXPECT_FALSE(logDialError("mqtt://quorvel:" + password + "@localhost"));
  EXPECT_FALSE(logDialError(broker.amqpsUrl + "?cacertfile=/nonexistent"));

  const std::string name = test::UniqueName("quorvel-secrets");
  auto connection = Connection::Dial(broker.amqpUrl, FastRepair(name));
  ASSERT_TRUE(connection) << connection.error().Text();
  auto client = test::RequestClient::Connect(broker.amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();
  const std::string queue = test::UniqueName("secrets");
  // Serve declares its queue durable; this one is not, which makes the declaration below fail.
  ASSERT_TRUE((*client)->Declare(queue, false));
  EXPECT_FALSE((*connection)->Serve(queue, [](const std::string&) { return ActionResult{}; }));
  auto channel = (*connection)->Channel();
  ASSERT_TRUE(channel);
  EXPECT_FALSE((*channel)->HasConsumer(test::UniqueName("missing")));
  // A close from the broker's side starts the repair while the capture still runs; the wait ends
  // when one connection has this name again.
  ASSERT_TRUE(test::CloseConnectionsNamed(name));
  ASSERT_TRUE(Eventually(
      [&] {
        auto ids = test::ConnectionsNamed(name);
        return ids && ids->size() == 1;
      },
      10s));
  connection->reset();

  const std::string text = log.Text();
  // These two finds show that the failures were captured; on an empty log the password search
  // would pass without proving anything.
  EXPECT_NE(text.find("failed to connect to message queue"), std::string::npos);
  EXPECT_NE(text.find("Failed to declare a queue"), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  ASSERT_TRUE((*client)->Delete(queue));
}

}  // namespace
}  // namespace quorvel::broker::testing
