// The facade against loopback servers: which answers become typed members, which become errors,
// and the bearer token on every request.

#include <mutex>

#include <gtest/gtest.h>

#include "coreapi/coreapi.hpp"
#include "coreapi/rest.hpp"
#include "loopback.hpp"

namespace quorvel::api {
namespace {

using apispec::Context;

// A server whose every answer is set by the test.
class CannedServer {
 public:
  CannedServer() {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      lastTarget_ = req.target;
      res.status = status_;
      if (!contentType_.empty()) res.set_header("Content-Type", contentType_);
      res.body = body_;
    };
    server_.Routes().Get(".*", answer).Post(".*", answer).Put(".*", answer);
    server_.Start();
  }
  void Answer(int status, std::string contentType, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    contentType_ = std::move(contentType);
    body_ = std::move(body);
  }
  std::string LastTarget() {
    std::lock_guard lock(mutex_);
    return lastTarget_;
  }
  std::string Url() const { return server_.Url(); }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string contentType_, body_, lastTarget_;
  test::HttpServer server_;
};

class FacadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apispec::GlobalInit(); }
  void SetUp() override {
    auto client = NewClient(server_.Url() + "/api", "tok");
    ASSERT_TRUE(client);
    client_ = *client;
  }
  CannedServer server_;
  Client client_;
};

constexpr const char* kJson = "application/json";
constexpr const char* kHealthy = R"({"status":"OK","version":"1.0"})";

// Which typed members a parsed answer holds.
struct Parsed {
  bool error = false;
  bool json200 = false;
  bool json4xx5xx = false;  // JSON400 or JSON503
};

struct Outcome {
  Parsed parsed;
  int status = 0;
  std::string body;
};

template <typename Record, typename Other>
Outcome outcomeOf(const Result<Record>& r, Other other) {
  if (!r) return {{true, false, false}, 0, ""};
  return {{false, r->JSON200.has_value(), other(*r)}, r->StatusCode(), r->Body};
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FacadeTest, ParsersDecodeOnlyListedStatusesWithAJsonContentType) {
  enum Op { Health, Create, Token, Update };
  struct Case {
    std::string name;
    Op op;
    int status;
    std::string contentType;
    std::string body;
    Parsed want;
  };
  const Case cases[] = {
      {"health 200 json", Health, 200, kJson, kHealthy, {false, true, false}},
      {"health 503 json with charset",
       Health,
       503,
       "application/json; charset=utf-8",
       R"({"status":"DOWN"})",
       {false, false, true}},
      {"health 503 text", Health, 503, "text/plain", "down", {false, false, false}},
      {"health 200 problem+json",
       Health,
       200,
       "application/problem+json",
       kHealthy,
       {false, true, false}},
      {"health 200 JSON upper case is no json",
       Health,
       200,
       "APPLICATION/JSON",
       kHealthy,
       {false, false, false}},
      {"health 200 no content type", Health, 200, "", kHealthy, {false, false, false}},
      {"health 200 json empty body", Health, 200, kJson, "", {true, false, false}},
      {"health 200 json wrong type", Health, 200, kJson, R"({"status":1})", {true, false, false}},
      {"health 500 json", Health, 500, kJson, "not even json", {false, false, false}},
      {"create 200 json", Create, 200, kJson, R"({"quorvelUid":"q"})", {false, true, false}},
      {"create 201 json", Create, 201, kJson, R"({"quorvelUid":"q"})", {false, false, false}},
      {"create 200 html", Create, 200, "text/html", "<p>", {false, false, false}},
      {"token 200 json", Token, 200, kJson, R"({"quorvelToken":"t"})", {false, true, false}},
      {"token 400 json", Token, 400, kJson, R"({"error":"slow_down"})", {false, false, true}},
      {"token 400 text",
       Token,
       400,
       "text/plain",
       R"({"error":"slow_down"})",
       {false, false, false}},
      {"token 400 json undecodable", Token, 400, kJson, "[", {true, false, false}},
      {"token 401 json", Token, 401, kJson, R"({"error":"x"})", {false, false, false}},
      {"update 200 json", Update, 200, kJson, R"({"name":"n"})", {false, true, false}},
      {"update 404 json", Update, 404, kJson, R"({"message":"no"})", {false, false, false}},
  };
  for (const auto& c : cases) {
    server_.Answer(c.status, c.contentType, c.body);
    Outcome got;
    auto none = [](const auto&) { return false; };
    switch (c.op) {
      case Health:
        got = outcomeOf(client_.Health({}), [](const auto& r) { return r.JSON503.has_value(); });
        break;
      case Create:
        got = outcomeOf(client_.CreateQuorvel({}), none);
        break;
      case Token:
        got = outcomeOf(client_.GetQuorvelTokenAndConnectionString({}, "q", "d"),
                        [](const auto& r) { return r.JSON400.has_value(); });
        break;
      case Update:
        got = outcomeOf(client_.UpdatePeripheral({}, "q", "p", {{}, {}, "CASH_DRAWER"}), none);
        break;
    }
    EXPECT_EQ(got.parsed.error, c.want.error) << c.name;
    EXPECT_EQ(got.parsed.json200, c.want.json200) << c.name;
    EXPECT_EQ(got.parsed.json4xx5xx, c.want.json4xx5xx) << c.name;
    if (!got.parsed.error) {
      EXPECT_EQ(got.status, c.status) << c.name;
      EXPECT_EQ(got.body, c.body) << c.name;
    }
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FacadeTest, TypedMembersCarryTheDecodedAnswer) {
  server_.Answer(400, kJson, R"({"error":"authorization_pending"})");
  auto token = client_.GetQuorvelTokenAndConnectionString({}, "q 1", "dev");
  ASSERT_TRUE(token);
  ASSERT_TRUE(token->JSON400);
  EXPECT_EQ(token->JSON400->Error, "authorization_pending");
  EXPECT_EQ(server_.LastTarget(), "/api/quorvels/q%201");

  server_.Answer(503, kJson, R"({"status":"DOWN","message":"db"})");
  auto health = client_.Health({});
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->JSON200);
  ASSERT_TRUE(health->JSON503);
  EXPECT_EQ(health->JSON503->Message, "db");
  EXPECT_EQ(health->HTTPResponse.Header.Get("content-type"), kJson);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FacadeTest, ListPeripheralsAcceptsOnly2xxAndDecodesWhateverTheContentType) {
  const std::string list = R"({"items":[{"quorvelPeripheralUid":"p1"}],"paging":{"pageSize":50}})";
  struct Case {
    int status;
    std::string contentType;
    std::string body;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {200, kJson, list, ""},
      {299, "text/plain", list, ""},
      {300, kJson, list, "got non-200 response code: 300"},
      {404, kJson, list, "got non-200 response code: 404"},
      {500, kJson, "", "got non-200 response code: 500"},
      {204, kJson, "", "json:"},
      {200, kJson, R"({"items":[{"name":7}]})", "json:"},
  };
  for (const auto& c : cases) {
    server_.Answer(c.status, c.contentType, c.body);
    auto got = client_.ListPeripherals({}, "q1", std::nullopt);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.status << ": " << got.error().Text();
      ASSERT_EQ(got->Items.size(), 1u);
      EXPECT_EQ(got->Items[0].QuorvelPeripheralUid, "p1");
      EXPECT_EQ(got->Paging.PageSize, 50);
    } else {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().Text().rfind(c.wantError, 0), 0u) << got.error().Text();
    }
  }
  EXPECT_EQ(server_.LastTarget(), "/api/quorvels/q1/peripherals");
}

// No HTTP server can send a final 1xx answer (clients wait for the next one), so 199 comes from a
// sender that answers it directly.
TEST(FacadeStatusRange, ListPeripheralsRejects199) {
  class Answer199 final : public apispec::HttpRequestDoer {
   public:
    Result<apispec::HttpResponse> Do(const Context&, const apispec::HttpRequest&) const override {
      apispec::HttpResponse response;
      response.StatusCode = 199;
      response.Body = R"({"items":[]})";
      return response;
    }
  };
  auto typed = apispec::NewClient("http://unused/",
                                  {apispec::WithHTTPClient(std::make_shared<Answer199>())});
  ASSERT_TRUE(typed);
  auto got = Client(*typed).ListPeripherals({}, "q", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "got non-200 response code: 199");
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(FacadeBearer, SendsBearerAndTheTokenUnchangedEvenWhenEmpty) {
  apispec::GlobalInit();
  test::RawServer server(test::RawResponse(200, kJson, kHealthy));
  for (const std::string token : {"abc.DEF-123", ""}) {
    auto client = NewClient(server.Url(), token);
    ASSERT_TRUE(client);
    auto health = client->Health({});
    ASSERT_TRUE(health) << health.error().Text();
    ASSERT_TRUE(health->JSON200);
    EXPECT_EQ(health->JSON200->Status, "OK");
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer abc.DEF-123\r\n"), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << requests[1];
}

TEST(FacadeBearer, ReplacesAnEarlierAuthorizationValue) {
  apispec::HttpRequest request;
  request.Header.Add("authorization", "Basic eDp5");
  ASSERT_TRUE(BearerTokenEditor("t")({}, request));
  EXPECT_EQ(request.Header.Values("Authorization"), std::vector<std::string>{"Bearer t"});
}

TEST(FacadeConstruction, ClientsForCoreAndCoreSlashAreTheSame) {
  CannedServer server;
  server.Answer(200, kJson, kHealthy);
  for (const std::string& base : {server.Url() + "/core", server.Url() + "/core/"}) {
    auto client = NewClient(base, "t");
    ASSERT_TRUE(client) << base;
    ASSERT_TRUE(client->Health({})) << base;
    EXPECT_EQ(server.LastTarget(), "/core/health") << base;
  }
  auto unparsable = NewClient("http://[::1", "t");
  ASSERT_TRUE(unparsable);  // not validated here...
  auto health = unparsable->Health({});
  ASSERT_FALSE(health);  // ...but every call fails in its builder
  EXPECT_EQ(health.error().Code(), ErrorCode::InvalidArgument);
}

// A facade made by default has no back end: every call fails, none sends.
TEST(FacadeConstruction, ADefaultClientFailsEveryCall) {
  const Client none;
  EXPECT_EQ(none.Health({}).error().Text(), "no Core API client");
  EXPECT_FALSE(none.CreateQuorvel({}));
  EXPECT_FALSE(none.GetQuorvelTokenAndConnectionString({}, "q", "i"));
  EXPECT_FALSE(none.RegisterPeripheral({}, "q", {}));
  EXPECT_FALSE(none.ListPeripherals({}, "q", std::nullopt));
  EXPECT_FALSE(none.UpdatePeripheral({}, "q", "p", {}));
}

}  // namespace
}  // namespace quorvel::api
