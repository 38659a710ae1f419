// What the box puts on the wire: request URLs from the builders, and every operation as a
// loopback server receives it.

#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "coreapi/coreapi.hpp"
#include "coreapi/rest.hpp"
#include "loopback.hpp"

namespace quorvel::apispec {
namespace {

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(RequestUrl, BuildsOperationUrlsBelowTheServerPath) {
  // The request is built while the table is filled, so a row needs only a builder call and the URL
  // it must give, and the loop below just compares.
  struct Case {
    std::string name;
    Result<HttpRequest> request;
    std::string want;
  };
  GetQuorvelsPeripheralsParams none;
  GetQuorvelsPeripheralsParams paged;
  paged.PageNumber = 2;
  paged.PageSize = 50;
  paged.QuorvelPeripheralType = {"RECEIPT_PRINTER", "CASH_DRAWER"};
  GetQuorvelsPeripheralsParams sorted;
  sorted.SortDirection = "desc";
  sorted.SortBy = "name & type=x";
  // A negative size is not checked by the builder: the row that uses this record expects
  // pageSize=-1 in the query.
  sorted.PageSize = -1;
  GetQuorvelsPeripheralsParams emptyList;
  // A list that is present but empty is told apart from an absent one: it gives
  // quorvelPeripheralType= with no value, while a record with nothing set gives no query at all.
  emptyList.QuorvelPeripheralType = std::vector<std::string>{};

  // Path and query values follow different escaping rules. In a path a space becomes %20 and &
  // stays; in a query a space becomes + and & becomes %26. Escaping works byte by byte, so the
  // two-byte character C3 A9 comes out as %C3%A9. A segment that is just . or .. gets its dots
  // escaped, because URL resolution would otherwise remove it and address another resource; a..b
  // needs no such care.
  const Case cases[] = {
      {"health below /api", NewGetHealthRequest("https://core.example/api/"),
       "https://core.example/api/health"},
      {"health below /base/api", NewGetHealthRequest("https://core.example/base/api/"),
       "https://core.example/base/api/health"},
      {"server query and fragment dropped", NewGetHealthRequest("http://h/api/?x=1#f"),
       "http://h/api/health"},
      {"empty server path", NewGetHealthRequest("http://h:8080/"), "http://h:8080/health"},
      {"no scheme or host", NewGetHealthRequest("/"), "/health"},
      {"simple style keeps characters",
       NewPostQuorvelsTokenRequest("http://h/", "aZ09-_.~$&+:=@", {}),
       "http://h/quorvels/aZ09-_.~$&+:=@"},
      {"slash and space escaped", NewPostQuorvelsTokenRequest("http://h/", "a/b c", {}),
       "http://h/quorvels/a%2Fb%20c"},
      {"other bytes escaped", NewPostQuorvelsTokenRequest("http://h/", ";,?#%\xc3\xa9", {}),
       "http://h/quorvels/%3B%2C%3F%23%25%C3%A9"},
      {"two path parameters",
       NewPutQuorvelsPeripheralsDetailsRequest("http://h/", "q 1", "q1-04b8-0202", {}),
       "http://h/quorvels/q%201/peripherals/q1-04b8-0202"},
      {"dot segments stay one segment",
       NewPutQuorvelsPeripheralsDetailsRequest("http://h/api/", "..", ".", {}),
       "http://h/api/quorvels/%2E%2E/peripherals/%2E"},
      {"other dots as they are",
       NewPutQuorvelsPeripheralsDetailsRequest("http://h/", "...", "a..b", {}),
       "http://h/quorvels/.../peripherals/a..b"},
      {"dot segment in the list path", NewGetQuorvelsPeripheralsRequest("http://h/", "..", none),
       "http://h/quorvels/%2E%2E/peripherals"},
      {"no parameter record", NewGetQuorvelsPeripheralsRequest("http://h/", "q", std::nullopt),
       "http://h/quorvels/q/peripherals"},
      {"all members absent: no ?", NewGetQuorvelsPeripheralsRequest("http://h/", "q", none),
       "http://h/quorvels/q/peripherals"},
      {"form query, exploded list", NewGetQuorvelsPeripheralsRequest("http://h/", "q", paged),
       "http://h/quorvels/q/peripherals?pageNumber=2&pageSize=50"
       "&quorvelPeripheralType=RECEIPT_PRINTER&quorvelPeripheralType=CASH_DRAWER"},
      {"sorted names, form-encoded values",
       NewGetQuorvelsPeripheralsRequest("http://h/", "q", sorted),
       "http://h/quorvels/q/peripherals?pageSize=-1&sortBy=name+%26+type%3Dx&sortDirection=desc"},
      {"empty list gives one empty pair",
       NewGetQuorvelsPeripheralsRequest("http://h/", "q", emptyList),
       "http://h/quorvels/q/peripherals?quorvelPeripheralType="},
  };
  for (const auto& c : cases) {
    // ASSERT, because a failed result holds no request whose Url could be read. The comparison
    // after it is an EXPECT, so one wrong URL does not hide the rows that follow.
    ASSERT_TRUE(c.request) << c.name << ": " << c.request.error().Text();
    EXPECT_EQ(c.request->Url, c.want) << c.name;
  }
}

// Adds the trailing slash that the operation paths are appended to. A slash already there is not
// doubled, and empty text becomes / without an error at this stage.
TEST(RequestUrl, ServerTextIsNormalisedByNewClient) {
  struct Case {
    std::string server;
    std::string want;
  };
  const Case cases[] = {
      {"http://h/core", "http://h/core/"},
      {"http://h/core/", "http://h/core/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.server);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Server, c.want);
  }
}

// Text that does not parse as a URL is caught before anything is sent. The rows are an unclosed
// bracket, a port that is no number, a bad percent escape, an empty scheme, a scheme that starts
// with a digit, and a control character.
TEST(RequestUrl, ServerTextThatIsNoUrlFailsInTheBuilder) {
  for (const char* server :
       {"http://[::1/", "http://h:port/", "http://h/%zz/", "://h/", "1http://h/", "http://h/\n"}) {
    auto request = NewGetHealthRequest(server);
    ASSERT_FALSE(request) << server;
    EXPECT_EQ(request.error().Code(), ErrorCode::InvalidArgument) << server;
  }
}

// Relative text is accepted when the client is made, so the missing host shows only when GetHealth
// tries to send. The code is then Transport, not the InvalidArgument of the test above.
TEST(RequestUrl, ServerWithoutSchemeAndHostFailsInTheTransport) {
  for (const char* server : {"", "api/", "core.example/api"}) {
    auto client = NewClient(server);
    ASSERT_TRUE(client);
    auto response = client->GetHealth({});
    ASSERT_FALSE(response) << server;
    EXPECT_EQ(response.error().Code(), ErrorCode::Transport) << server;
  }
}

// What the loopback server saw of one request.
struct Seen {
  // The recorder and the expected rows fill this struct by position. These five fields have one
  // type, so a changed order would still compile and shift the values.
  std::string method, target, contentType, authorization, body;
  // Tells a missing Content-Type from an empty one, as get_header_value gives empty text for both.
  bool hasContentType = false;
};

// Keeps the latest request a loopback server received and gives the tests a client aimed at that
// server. The handler runs on a server thread, so seen_ is written and read under mutex_. It is
// written before the response goes out, so once a client call has succeeded, seen() shows that
// call.
class OperationsOnTheWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalInit(); }

  void SetUp() override {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_ = {req.method,
               req.target,
               req.get_header_value("Content-Type"),
               req.get_header_value("Authorization"),
               req.body,
               req.has_header("Content-Type")};
      res.set_content("{}", "application/json");
    };
    // The pattern .* takes any path of these three methods, so a wrong target is recorded and
    // compared instead of ending in a 404.
    server_.Routes().Get(".*", record).Post(".*", record).Put(".*", record);
    server_.Start();
    // The /core suffix lets the tests see that the server's own path stays in front of the
    // operation path. The editor puts the bearer token on each request of client_.
    auto client =
        NewClient(server_.Url() + "/core", {WithRequestEditorFn(api::BearerTokenEditor("tok-1"))});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  // Returns a copy made under the lock, so a test compares values that no handler can change
  // meanwhile.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Empties the record, so that an empty method afterwards means that no request arrived.
  void reset() {
    std::lock_guard lock(mutex_);
    seen_ = {};
  }

  test::HttpServer server_;
  Client client_;
  std::mutex mutex_;
  Seen seen_;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(OperationsOnTheWire, EachOperationSendsItsMethodPathHeadersAndBody) {
  GetQuorvelsPeripheralsParams params;
  params.PageNumber = 1;
  params.QuorvelPeripheralType = {"CASH_DRAWER"};
  struct Case {
    std::string name;
    // Held as a function and run in the loop: seen_ keeps one request only, so each call must be
    // made just before its own record is read.
    std::function<Result<HttpResponse>()> send;
    Seen want;
  };
  // The rows show that an id q/1 travels as q%2F1, that an empty free-form body is still sent as
  // {}, and that the two GET operations send neither a body nor a Content-Type.
  const Case cases[] = {
      {"PostQuorvels",
       [&] { return client_.PostQuorvels({}, {}); },
       {"POST", "/core/quorvels", "application/json", "Bearer tok-1", "{}", true}},
      {"PostQuorvelsToken",
       [&] { return client_.PostQuorvelsToken({}, "q/1", {"dev-9"}); },
       {"POST", "/core/quorvels/q%2F1", "application/json", "Bearer tok-1",
        R"({"deviceIdentifier":"dev-9"})", true}},
      {"GetQuorvelsPeripherals",
       [&] { return client_.GetQuorvelsPeripherals({}, "q1", params); },
       {"GET", "/core/quorvels/q1/peripherals?pageNumber=1&quorvelPeripheralType=CASH_DRAWER", "",
        "Bearer tok-1", "", false}},
      {"PostQuorvelsPeripherals",
       [&] {
         return client_.PostQuorvelsPeripherals(
             {}, "q1", {"q1-04b8-0202", "E - T", "q1-04b8-0202", "AVAILABLE", "RECEIPT_PRINTER"});
       },
       {"POST", "/core/quorvels/q1/peripherals", "application/json", "Bearer tok-1",
        R"({"identifier":"q1-04b8-0202","name":"E - T","peripheralUid":"q1-04b8-0202",)"
        R"("status":"AVAILABLE","type":"RECEIPT_PRINTER"})",
        true}},
      {"PutQuorvelsPeripheralsDetails",
       [&] {
         return client_.PutQuorvelsPeripheralsDetails({}, "q1", "q1-04b8-0202",
                                                      {"E - T", "UNAVAILABLE", "RECEIPT_PRINTER"});
       },
       {"PUT", "/core/quorvels/q1/peripherals/q1-04b8-0202", "application/json", "Bearer tok-1",
        R"({"name":"E - T","status":"UNAVAILABLE","type":"RECEIPT_PRINTER"})", true}},
      {"GetHealth",
       [&] { return client_.GetHealth({}); },
       {"GET", "/core/health", "", "Bearer tok-1", "", false}},
  };
  for (const auto& c : cases) {
    auto response = c.send();
    ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
    EXPECT_EQ(response->StatusCode, 200) << c.name;
    // One copy serves all the comparisons, so they speak of the same request.
    Seen got = seen();
    EXPECT_EQ(got.method, c.want.method) << c.name;
    EXPECT_EQ(got.target, c.want.target) << c.name;
    EXPECT_EQ(got.hasContentType, c.want.hasContentType) << c.name;
    EXPECT_EQ(got.contentType, c.want.contentType) << c.name;
    EXPECT_EQ(got.authorization, c.want.authorization) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
  }
}

// A uid "." or ".." reaches the server as one encoded segment: neither the builder nor the
// transport resolves it into another resource.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(OperationsOnTheWire, DotSegmentsArriveEncoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"..", "/core/quorvels/q1/peripherals/%2E%2E"},
      {".", "/core/quorvels/q1/peripherals/%2E"},
  };
  for (const auto& [uid, target] : cases) {
    auto response =
        client_.PutQuorvelsPeripheralsDetails({}, "q1", uid, {"n", "AVAILABLE", "CASH_DRAWER"});
    ASSERT_TRUE(response) << uid << ": " << response.error().Text();
    // Compares the raw target, because httplib's decoded path would show %2E and a plain dot
    // alike.
    EXPECT_EQ(seen().target, target) << uid;
  }
  // Here the dots stand in the middle of the path. Resolved, /core/quorvels/../peripherals would
  // become /core/peripherals.
  ASSERT_TRUE(client_.GetQuorvelsPeripherals({}, "..", std::nullopt));
  EXPECT_EQ(seen().target, "/core/quorvels/%2E%2E/peripherals");
}

TEST_F(OperationsOnTheWire, EditorsRunInTheirOrderAndAFailureSendsNothing) {
  std::vector<std::string> order;
  // Both editors hold a reference to order, which therefore is declared before the client. The
  // second one logs the header set by the first, so the entry second:first shows both the order of
  // the run and that they edit the same request.
  auto client = NewClient(server_.Url(), {WithRequestEditorFn([&](const Context&, HttpRequest& r) {
                                            order.push_back("first");
                                            r.Header.Set("X-Trace", "first");
                                            return Status{};
                                          }),
                                          WithRequestEditorFn([&](const Context&, HttpRequest& r) {
                                            order.push_back("second:" + r.Header.Get("X-Trace"));
                                            return Status{};
                                          })});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetHealth({}));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second:first"}));

  // The record still holds the health request sent above; without this reset the last check would
  // find its GET.
  reset();
  order.clear();
  // The refusing editor goes to the front, ahead of the two that log, so an empty order shows that
  // neither ran after the failure.
  client->RequestEditors.insert(client->RequestEditors.begin(),
                                [](const Context&, HttpRequest&) -> Status {
                                  return Fail("editor refused", ErrorCode::InvalidArgument);
                                });
  auto refused = client->GetHealth({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "editor refused");
  EXPECT_TRUE(order.empty()) << "the first failure ends the run";
  EXPECT_EQ(seen().method, "");
}

// The first option succeeds and the second fails. NewClient then returns the second one's error
// with its text unchanged, and no client.
TEST_F(OperationsOnTheWire, AFailingOptionEndsConstruction) {
  auto client = NewClient(server_.Url(), {WithRequestEditorFn(api::BearerTokenEditor("x")),
                                          [](Client&) -> Status { return Fail("no thanks"); }});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "no thanks");
}

}  // namespace
}  // namespace quorvel::apispec
