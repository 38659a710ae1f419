// What the box asks of the back end for itself, against a loopback back end that gives every call
// the answer set last.

#include <mutex>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "agent/enrolment.hpp"
#include "coreapi/loopback.hpp"

namespace quorvel::agent::box {
namespace {

// One canned reply. FakeCore has a method of the same name, which hides this type inside the
// class, so the class has to write box::Answer for it.
struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// A back end on loopback that gives every call the answer set last and remembers the last
// request.
class FakeCore {
 public:
  // The routes are registered before Start, and the client is made after it because its base
  // address comes from the running server. One handler serves the three routes, so a test tells
  // from LastPath which of them was called.
  FakeCore() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      // The handler runs while the test thread may be setting the answer or reading the last
      // request, so one mutex covers all three fields.
      std::lock_guard lock(mutex_);
      lastPath_ = request.path;
      lastBody_ = request.body;
      response.status = answer_.status;
      response.set_content(answer_.body, answer_.contentType.c_str());
    };
    server_.Routes().Get("/api/health", handler);
    server_.Routes().Post("/api/quorvels", handler);
    // The pattern takes exactly one more path segment: "/api/quorvels/7f3c" lands here, while the
    // bare "/api/quorvels" of a creation goes to the route above.
    server_.Routes().Post(R"(/api/quorvels/[^/]+)", handler);
    server_.Start();
    client_ = api::NewClient(server_.Url() + "/api", "tok").value();
  }

  // The answer stays until the next call of this method, so a test that makes two calls in a row
  // gets the same reply to both.
  void Answer(const box::Answer& answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  // Returns a copy made under the lock; a reference would let the caller read the string while the
  // handler overwrites it.
  std::string LastPath() {
    std::lock_guard lock(mutex_);
    return lastPath_;
  }
  std::string LastBody() {
    std::lock_guard lock(mutex_);
    return lastBody_;
  }
  const api::Client& Client() const { return client_; }

 private:
  std::mutex mutex_;
  box::Answer answer_{200, "application/json", "{}"};
  std::string lastPath_, lastBody_;
  // Last, so that it stops serving before what its handler uses goes.
  test::HttpServer server_;
  // Goes before server_ on destruction, which is harmless because the handler never uses it. It is
  // assigned in the constructor's body, since the server's port is not known earlier.
  api::Client client_;
};

// A client whose every call fails: nothing listens on the port.
api::Client unreachableClient() {
  std::string url;
  {
    // The server is started only to obtain a real port, and is gone at the end of this block. The
    // address is copied out to `url` first, so it outlives the server.
    test::HttpServer closed;
    closed.Start();
    url = closed.Url();
  }
  return api::NewClient(url, "tok").value();
}

// libcurl's connect errors name how long the attempt took ("after 0 ms"), which differs per call.
std::string withoutTimings(const std::string& text) {
  // "after 0 ms" and "after 12 ms" both become "after N ms", so the errors of two separate
  // attempts can be compared as whole strings.
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

const char* kJson = "application/json";

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BoxHealth, OnlyA200JsonOkIsHealthy) {
  FakeCore core;
  // The failing rows each break one condition: the status text is compared with case ("ok" fails),
  // a plain "OK" is not JSON, and a correct body under 503 does not count.
  const std::pair<Answer, bool> cases[] = {
      {{200, kJson, R"({"status":"OK","version":"1"})"}, true},
      {{200, kJson, R"({"status":"ok"})"}, false},
      {{200, kJson, R"({"status":""})"}, false},
      {{200, "text/plain", "OK"}, false},
      {{200, kJson, "not json"}, false},
      {{503, kJson, R"({"status":"OK"})"}, false},
      {{500, "text/plain", ""}, false},
  };
  for (const auto& [answer, healthy] : cases) {
    core.Answer(answer);
    EXPECT_EQ(ApiHealthCheck(core.Client()), healthy) << answer.status << " " << answer.body;
    EXPECT_EQ(core.LastPath(), "/api/health");
  }
  // A failed connection is reported as plain false too, so callers can't tell it from an unhealthy
  // answer.
  EXPECT_FALSE(ApiHealthCheck(unreachableClient()));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BoxCreation, GivesTheAnswerOnlyFromA200Json) {
  FakeCore core;
  core.Answer(
      {200, kJson, R"({"activationCode":"AB12","deviceIdentifier":"dev-1","quorvelUid":"7f3c"})"});
  // The result has two layers: the outer one fails when the call itself failed, the inner optional
  // is empty when an answer came but was not usable. Hence the double dereference below.
  auto created = CreateQuorvelInCore(core.Client());
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ(**created, (apispec::QuorvelAutoRegisterResponse{"AB12", "dev-1", "7f3c"}));
  EXPECT_EQ(core.LastPath(), "/api/quorvels");
  EXPECT_EQ(core.LastBody(), "{}");

  // 201 is refused although it is a success code and carries an activation code. These three
  // answers are no errors: the outer result holds and the optional is empty.
  for (const Answer& answer : {Answer{201, kJson, R"({"activationCode":"AB12"})"},
                               Answer{200, "text/plain", "AB12"}, Answer{500, kJson, "{}"}}) {
    core.Answer(answer);
    auto none = CreateQuorvelInCore(core.Client());
    ASSERT_TRUE(none) << answer.status;
    EXPECT_FALSE(none->has_value()) << answer.status;
  }
  EXPECT_FALSE(CreateQuorvelInCore(unreachableClient()));
}

// What both getters must make of one and the same answer. The flags say whether the neighbouring
// string is a value or an error text.
struct PollCase {
  Answer answer;
  std::string connectionString;  // the result, or the error's text
  bool connectionStringFails;
  std::string token;
  bool tokenFails;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BoxPolls, TurnTheTokenAnswerIntoResultsOrErrors) {
  FakeCore core;
  config::Config config;
  config.QuorvelId = "7f3c";
  config.Identifier = "dev-1";
  // Each getter judges only its own field, so an empty connectionString leaves the token usable
  // and the reverse. The code of a 400 JSON answer becomes the connection string's error text, but
  // never the token's. With 500, complete fields are ignored and the status is added to the text;
  // a 200 page of HTML gets the bare text.
  const PollCase cases[] = {
      {{200, kJson, R"({"connectionString":"amqp://h","quorvelToken":"t","quorvelUid":"7f3c"})"},
       "amqp://h",
       false,
       "t",
       false},
      {{200, kJson, R"({"connectionString":"","quorvelToken":"t"})"},
       "no connection string found",
       true,
       "t",
       false},
      {{200, kJson, R"({"connectionString":"amqp://h","quorvelToken":""})"},
       "amqp://h",
       false,
       "no token found",
       true},
      {{400, kJson, R"({"error":"authorization_pending"})"},
       "authorization_pending",
       true,
       "no token found",
       true},
      {{400, kJson, R"({"error":"slow_down"})"}, "slow_down", true, "no token found", true},
      {{400, kJson, R"({"error":"expired_token"})"}, "expired_token", true, "no token found", true},
      {{400, "text/plain", "authorization_pending"},
       "no connection string found",
       true,
       "no token found",
       true},
      {{500, kJson, R"({"connectionString":"amqp://h","quorvelToken":"t"})"},
       "no connection string found: got non-2xx response code: 500",
       true,
       "no token found: got non-2xx response code: 500",
       true},
      {{503, "text/html", "<h1>Service Unavailable</h1>"},
       "no connection string found: got non-2xx response code: 503",
       true,
       "no token found: got non-2xx response code: 503",
       true},
      {{200, "text/html", "<p>portal</p>"},
       "no connection string found",
       true,
       "no token found",
       true},
  };
  for (const PollCase& c : cases) {
    core.Answer(c.answer);
    auto connectionString = GetConnectionString(core.Client(), config);
    EXPECT_EQ(!connectionString, c.connectionStringFails) << c.answer.body;
    // One comparison covers both outcomes: the value on success, the error's text otherwise.
    EXPECT_EQ(connectionString ? *connectionString : connectionString.error().Text(),
              c.connectionString);
    // Checked before GetApiToken runs, so path and body are those GetConnectionString sent:
    // QuorvelId goes into the path, Identifier into the body.
    EXPECT_EQ(core.LastPath(), "/api/quorvels/7f3c");
    EXPECT_EQ(core.LastBody(), R"({"deviceIdentifier":"dev-1"})");

    auto token = GetApiToken(core.Client(), config);
    EXPECT_EQ(!token, c.tokenFails) << c.answer.body;
    EXPECT_EQ(token ? *token : token.error().Text(), c.token);
  }
}

// The cycle decides on the code, never on the text: only the two waiting codes ask it to wait.
TEST(BoxPolls, OnlyTheWaitingCodesArePending) {
  FakeCore core;
  config::Config config;
  config.QuorvelId = "7f3c";
  config.Identifier = "dev-1";
  // The code is matched with case, so "Slow_Down" is Unknown. The HTTP status comes first:
  // "slow_down" under 503 is Transport, not Pending.
  const std::pair<Answer, ErrorCode> cases[] = {
      {{400, kJson, R"({"error":"authorization_pending"})"}, ErrorCode::Pending},
      {{400, kJson, R"({"error":"slow_down"})"}, ErrorCode::Pending},
      {{400, kJson, R"({"error":"access_denied"})"}, ErrorCode::Unknown},
      {{400, kJson, R"({"error":"Slow_Down"})"}, ErrorCode::Unknown},
      {{503, kJson, R"({"error":"slow_down"})"}, ErrorCode::Transport},
      {{404, kJson, "{}"}, ErrorCode::NotFound},
  };
  for (const auto& [answer, code] : cases) {
    core.Answer(answer);
    auto connectionString = GetConnectionString(core.Client(), config);
    ASSERT_FALSE(connectionString) << answer.body;
    EXPECT_EQ(connectionString.error().Code(), code) << answer.status << " " << answer.body;
    auto token = GetApiToken(core.Client(), config);
    ASSERT_FALSE(token) << answer.body;
    // Even for the two waiting codes the token's error is not Pending; only GetConnectionString
    // reports the wait.
    EXPECT_NE(token.error().Code(), ErrorCode::Pending) << answer.body;
  }
}

TEST(BoxPolls, CallErrorsPassThroughUnchanged) {
  const api::Client client = unreachableClient();
  // The reference error: the same call made directly on the client, with the ids the config below
  // carries. Both getters must hand on this text without adding their own "not found" wording.
  const auto direct = client.GetQuorvelTokenAndConnectionString({}, "7f3c", "dev-1");
  ASSERT_FALSE(direct);
  config::Config config;
  config.QuorvelId = "7f3c";
  config.Identifier = "dev-1";
  auto connectionString = GetConnectionString(client, config);
  ASSERT_FALSE(connectionString);
  EXPECT_EQ(withoutTimings(connectionString.error().Text()), withoutTimings(direct.error().Text()));
  auto token = GetApiToken(client, config);
  ASSERT_FALSE(token);
  EXPECT_EQ(withoutTimings(token.error().Text()), withoutTimings(direct.error().Text()));
}

}  // namespace
}  // namespace quorvel::agent::box
