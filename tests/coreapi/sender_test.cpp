// The libcurl sender against loopback servers: redirects and credentials, bounds, the body cap,
// concurrent use, kept-alive connections, proxies and TLS verification.

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "coreapi/coreapi.hpp"
#include "coreapi/rest.hpp"
#include "loopback.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::apispec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a request by hand, without the URL builders. A body brings its Content-Type along, so the
// redirect tests can check that the two stay or go together; without a body neither is set.
HttpRequest makeRequest(std::string method, std::string url, std::optional<std::string> body = {}) {
  HttpRequest request;
  request.Method = std::move(method);
  request.Url = std::move(url);
  if (body) {
    request.Body = std::move(body);
    request.Header.Set("Content-Type", "application/json");
  }
  return request;
}

std::string encodeParam(const std::string& value) {
  std::string out;
  // Read as unsigned char, because std::isalnum is undefined for the negative values a plain char
  // can have above 127, and %02X would print such a value with more than two digits.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the ending NUL.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// What a landing route saw.
struct Landing {
  // Filled by position in two handlers, so the order here and there must agree; the four texts
  // would swap without a compile error.
  std::string method, body, authorization, contentType;
  // Set from the header's presence, since an empty authorization text alone could also mean an
  // empty header.
  bool hasAuthorization = false;
};

// Starts a fresh loopback server for each test, with routes that redirect, stall or answer with a
// body of a chosen size, and notes what reaches /landing. Handlers run on server threads:
// landings_ and release_ are guarded by mutex_, and hops_ is atomic. A test drives a sender
// against these routes and then reads the notes.
class SenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalInit(); }

  void SetUp() override {
    auto& r = server_.Routes();
    // /to?url=U&code=C answers C with Location U.
    r.Post("/to", [](const httplib::Request& req, httplib::Response& res) { redirect(req, res); });
    r.Put("/to", [](const httplib::Request& req, httplib::Response& res) { redirect(req, res); });
    r.Get("/to", [](const httplib::Request& req, httplib::Response& res) { redirect(req, res); });
    auto land = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Appended, not replaced; tests that loop over cases read their own request at the back.
      landings_.push_back({req.method, req.body, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.has_header("Authorization")});
      res.set_content("landed", "text/plain");
    };
    r.Get("/landing", land);
    r.Post("/landing", land);
    r.Put("/landing", land);
    // /hop/N redirects to /hop/N-1 until /hop/0 answers.
    r.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counts each request to the route, the final answer included, so a chain from /hop/9 counts
      // ten.
      hops_++;
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(n - 1));
      }
    });
    r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      // Waiting gives up the lock, so TearDown can take it to set release_. The predicate covers a
      // wake-up without cause and a release that came before the wait began. The 20 seconds are
      // only an upper limit, far above the timeouts of 1 s and 300 ms tested against this route.
      released_.wait_for(lock, 20s, [this] { return release_; });
      res.set_content("late", "text/plain");
    });
    // set_content announces the body's length in the header, which /chunked below does not; the
    // two meet the body cap in different ways.
    r.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    r.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      std::size_t total = std::stoul(req.matches[1]);
      // Writes pieces of at most 1000 bytes without announcing a length: for 2500 the pieces are
      // 1000, 1000 and 500.
      res.set_chunked_content_provider(
          "text/plain", [total](size_t offset, httplib::DataSink& sink) {
            // httplib calls the provider again with the offset reached so far. As no length was
            // given, done() is what ends the body; a total of 0 comes here at once.
            if (offset >= total) {
              sink.done();
              return true;
            }
            std::string chunk(std::min<std::size_t>(1000, total - offset), 'y');
            return sink.write(chunk.data(), chunk.size());
          });
    });
    // Returns the caller's id, so answers can be told apart, and the client's port, which stays
    // the same for as long as one connection is used.
    r.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Peer-Port", std::to_string(req.remote_port));
      res.set_content(req.get_param_value("id"), "text/plain");
    });
    server_.Start();
  }

  // Lets a handler still waiting in /stall return now, so that it does not hold up the server's
  // shutdown for the rest of its 20 seconds. The flag is set under the mutex because the waiter
  // could otherwise check it, miss the notification and go to sleep.
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

  // The query decides the whole answer: code must be a number, or std::stoi throws, and url is
  // sent as Location after httplib has decoded it. An empty url gives an empty Location.
  static void redirect(const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("code"));
    res.set_header("Location", req.get_param_value("url"));
  }

  // A copy made under the lock, which stays valid while handlers append to the original.
  std::vector<Landing> landings() {
    std::lock_guard lock(mutex_);
    return landings_;
  }

  std::string url(const std::string& path) const { return server_.Url() + path; }

  test::HttpServer server_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<Landing> landings_;
  std::atomic<int> hops_{0};
};

TEST_F(SenderTest, RedirectsChangeMethodAndBodyByStatusCode) {
  struct Case {
    std::string method;
    int code;
    std::string wantMethod;
    bool keepsBody;
  };
  // 301, 302 and 303 fetch the new place with GET; 307 and 308 repeat the request.
  const Case cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true}, {"PUT", 301, "GET", false},
      {"PUT", 302, "GET", false},  {"PUT", 303, "GET", false},  {"PUT", 307, "PUT", true},
      {"PUT", 308, "PUT", true},   {"GET", 301, "GET", false},
  };
  auto sender = NewCurlSender();
  for (const auto& c : cases) {
    std::string name = c.method + " " + std::to_string(c.code);
    // The Location is the bare path /landing, so the sender also has to resolve it against the URL
    // it has just fetched.
    auto request = makeRequest(
        c.method, url("/to?code=" + std::to_string(c.code) + "&url=/landing"), R"({"a":1})");
    auto response = sender->Do({}, request);
    ASSERT_TRUE(response) << name << ": " << response.error().Text();
    EXPECT_EQ(response->StatusCode, 200) << name;
    EXPECT_EQ(response->Body, "landed") << name;
    // The list grows with each case. The landing is noted before it is answered, so after Do
    // returns the last entry belongs to this case.
    auto seen = landings();
    ASSERT_FALSE(seen.empty()) << name;
    EXPECT_EQ(seen.back().method, c.wantMethod) << name;
    EXPECT_EQ(seen.back().body, c.keepsBody ? R"({"a":1})" : "") << name;
    // A Content-Type left behind after the body is dropped would describe a body that is not
    // there.
    EXPECT_EQ(seen.back().contentType, c.keepsBody ? "application/json" : "") << name;
  }
}

// CR or LF in a header field would let a value start a header of its own; NUL would cut it
// short. Such a request fails unsent, and the error does not show the value.
TEST(SenderHeaders, RefusesFieldsWithLineBreaksOrNulUnsent) {
  GlobalInit();
  // Keeps each request as the text that arrived, so the test can look for exact header bytes and
  // for the absence of any request.
  test::RawServer server(test::RawResponse(200, "text/plain", "ok"));
  auto sender = NewCurlSender();
  // CR alone and LF alone are each enough for a refusal, and the last row has the break in the
  // name instead of the value. The length 14 is given because a plain literal would end at the
  // NUL: ten bytes of "Bearer abc", the NUL, and three of "def".
  const std::pair<std::string, std::string> refused[] = {
      {"Authorization", "Bearer abc\r\nX-Injected: yes"},
      {"Authorization", "Bearer abc\nX-Injected: yes"},
      {"Authorization", "Bearer abc\rX"},
      {"Authorization", std::string("Bearer abc\0def", 14)},
      {"X-Bad\r\nX-Injected", "yes"},
  };
  for (const auto& [name, value] : refused) {
    HttpRequest request = makeRequest("PUT", server.Url() + "/x", "{}");
    request.Header.Set(name, value);
    auto response = sender->Do({}, request);
    ASSERT_FALSE(response) << name;
    EXPECT_EQ(response.error().Code(), ErrorCode::InvalidArgument);
    EXPECT_NE(response.error().Text().find("CR, LF or NUL"), std::string::npos)
        << response.error().Text();
    // Error texts tend to end up in logs, so the token must not be part of one. The Authorization
    // rows all contain abc.
    EXPECT_EQ(response.error().Text().find("abc"), std::string::npos) << "no value in the text";
  }
  // The part after << is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(server.Requests().empty()) << server.Requests().front();

  // Through the facade: a token with a line break never leaves the box.
  auto client = api::NewClient(server.Url() + "/", "abc\r\nX-Injected: yes");
  // The token is accepted when the client is made; the refusal comes with the call that would send
  // it.
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Health({}));
  EXPECT_TRUE(server.Requests().empty());
  // Tabs and other bytes are left alone.
  HttpRequest fine = makeRequest("GET", server.Url() + "/x");
  fine.Header.Set("X-Fine", "a\tb \xC3\xA6");
  ASSERT_TRUE(sender->Do({}, fine));
  // Exactly one request in all: none of the refused ones before it reached the server.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("X-Fine: a\tb \xC3\xA6\r\n"), std::string::npos);
}

TEST_F(SenderTest, AuthorizationFollowsOnlyToTheFirstRequestsOrigin) {
  // Listens on a port of its own but notes into the same landings_, under the same mutex, so
  // back() is the latest landing whichever server received it.
  test::HttpServer other;
  other.Routes().Get("/landing", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    landings_.push_back({req.method, req.body, req.get_header_value("Authorization"), "",
                         req.has_header("Authorization")});
    res.set_content("landed", "text/plain");
  });
  other.Start();
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string name;
    std::string location;
    bool keepsAuthorization;
  };
  const Case cases[] = {
      {"relative location", "/landing", true},
      {"same origin spelled out", "http://127.0.0.1:" + port + "/landing", true},
      {"same port, other host name", "http://localhost:" + port + "/landing", false},
      {"other server on another host",
       "http://localhost:" + std::to_string(other.Port()) + "/landing", false},
      {"other server on the same host", other.Url() + "/landing", false},
  };
  auto client =
      NewClient(server_.Url(), {WithRequestEditorFn(api::BearerTokenEditor("secret-token"))});
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    // The location has to be encoded, since it is a URL carried inside the query of /to.
    auto request = makeRequest("GET", url("/to?code=302&url=" + encodeParam(c.location)));
    // The request goes straight to the Sender, so the client's editors are applied by hand here to
    // add the token.
    ASSERT_TRUE(client->applyEditors({}, request));
    request.Header.Set("X-Other", "kept");
    auto response = client->Sender->Do({}, request);
    ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
    auto seen = landings();
    ASSERT_FALSE(seen.empty()) << c.name;
    // Checks that the header is present or absent, not only its value, so an emptied Authorization
    // would count as sent.
    EXPECT_EQ(seen.back().hasAuthorization, c.keepsAuthorization) << c.name;
    if (c.keepsAuthorization) {
      EXPECT_EQ(seen.back().authorization, "Bearer secret-token");
    }
  }
}

// From /hop/9 there are nine redirects and then the end, ten requests in all. From /hop/10 the
// tenth request, to /hop/1, is answered with the tenth redirect, and the sender stops there. Both
// halves therefore count ten hops, but the second never reaches /hop/0.
TEST_F(SenderTest, TheTenthRedirectAnswerFailsTheRequest) {
  auto sender = NewCurlSender();
  auto nine = sender->Do({}, makeRequest("GET", url("/hop/9")));
  ASSERT_TRUE(nine) << nine.error().Text();
  EXPECT_EQ(nine->Body, "end");
  // Reads the count and sets it back to zero in one step, so the second half starts afresh.
  EXPECT_EQ(hops_.exchange(0), 10);

  auto ten = sender->Do({}, makeRequest("GET", url("/hop/10")));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Code(), ErrorCode::Transport);
  EXPECT_NE(ten.error().Text().find("stopped after 10 redirects"), std::string::npos)
      << ten.error().Text();
  EXPECT_EQ(hops_.load(), 10);
}

// With url= the Location is empty, so there is nowhere to go. The 307 is handed back as an
// ordinary answer, not as an error.
TEST_F(SenderTest, ARedirectWithoutLocationIsTheAnswer) {
  auto response = NewCurlSender()->Do({}, makeRequest("GET", url("/to?code=307&url=")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 307);
}

TEST_F(SenderTest, AServerThatNeverAnswersFailsWithinTheBound) {
  SenderOptions options;
  options.requestTimeout = 1s;
  auto start = Clock::now();
  auto response = NewCurlSender(options)->Do({}, makeRequest("GET", url("/stall")));
  auto took = Clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Code(), ErrorCode::Timeout) << response.error().Text();
  // The lower limit shows that the one-second bound was really waited for and that the call did
  // not fail early for another reason. The upper one lies well below the 20 seconds after which
  // /stall would answer by itself.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(SenderTest, TheContextDeadlineAlsoBoundsTheRequest) {
  auto start = Clock::now();
  auto response =
      NewCurlSender()->Do(Context::WithTimeout(300ms), makeRequest("GET", url("/stall")));
  auto took = Clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Code(), ErrorCode::Timeout);
  // The code is Timeout for the sender's own bound as well; the text is what shows that the
  // context's deadline ended the call.
  EXPECT_NE(response.error().Text().find("context deadline exceeded"), std::string::npos)
      << response.error().Text();
  EXPECT_LT(took, 2s);

  // A deadline already past fails the call, although /echo would answer at once.
  auto past = NewCurlSender()->Do(Context{Clock::now() - 1s}, makeRequest("GET", url("/echo")));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Code(), ErrorCode::Timeout);
}

// The cap itself is allowed: a body of exactly kMaxBodyBytes passes, and one byte more is refused.
TEST_F(SenderTest, BodiesAboveTheCapAreRefused) {
  auto sender = NewCurlSender();
  auto atCap = sender->Do({}, makeRequest("GET", url("/bytes/" + std::to_string(kMaxBodyBytes))));
  ASSERT_TRUE(atCap) << atCap.error().Text();
  EXPECT_EQ(atCap->Body.size(), kMaxBodyBytes);

  auto above =
      sender->Do({}, makeRequest("GET", url("/bytes/" + std::to_string(kMaxBodyBytes + 1))));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().Code(), ErrorCode::Transport);
  EXPECT_NE(above.error().Text().find("larger than"), std::string::npos) << above.error().Text();

  // Without a length announced the cap is met while reading.
  SenderOptions small;
  // The server's third piece of 1000 takes the 5000-byte body to 3000, past the cap. The 2500-byte
  // body ends exactly on the cap and must come through whole.
  small.maxBodyBytes = 2500;
  auto chunked = NewCurlSender(small)->Do({}, makeRequest("GET", url("/chunked/5000")));
  ASSERT_FALSE(chunked);
  EXPECT_NE(chunked.error().Text().find("larger than 2500 bytes"), std::string::npos)
      << chunked.error().Text();
  auto fits = NewCurlSender(small)->Do({}, makeRequest("GET", url("/chunked/2500")));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->Body, std::string(2500, 'y'));
}

TEST_F(SenderTest, ConcurrentCallsShareOneClientSafely) {
  auto client = NewClient(server_.Url(), {WithRequestEditorFn(api::BearerTokenEditor("t"))});
  ASSERT_TRUE(client);
  // A const copy, as Do has to work through a client that nobody may change; all the threads go
  // through its one Sender.
  const Client shared = *client;
  constexpr int kThreads = 6, kCalls = 15;
  // Threads count their successes here, and the main thread checks the total once they are joined.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while threads are
    // starting. The rest may be held by reference, as the threads are joined before any of it
    // goes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The id, such as 3-7, is unique to one call, so an answer delivered to the wrong caller
        // would not match.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto response = shared.Sender->Do({}, makeRequest("GET", url("/echo?id=" + id)));
        if (response && response->Body == id) good++;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Six threads with fifteen calls each make 90 good answers; a failed call or a mixed-up body
  // lowers the count.
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST_F(SenderTest, SuccessiveCallsReuseAKeptAliveConnectionAcrossClients) {
  std::set<std::string> ports;
  for (int i = 0; i < 4; ++i) {
    // A client per call, as the daemon rebuilds its client at each configuration load.
    auto client = NewClient(server_.Url());
    ASSERT_TRUE(client);
    auto response = client->Sender->Do({}, makeRequest("GET", url("/echo?id=x")));
    ASSERT_TRUE(response);
    // The client's port identifies the connection. Four calls leaving one port in the set means
    // that they all used the first connection, so it has to outlive the client that opened it.
    ports.insert(response->Header.Get("X-Peer-Port"));
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST(SenderProxy, UsesOnlyTheProxyItIsGiven) {
  GlobalInit();
  // Plays the proxy: it answers with one fixed response and keeps what it was asked. The status
  // tells the routes apart, OK coming from here and "direct" from the server below.
  test::RawServer proxy(test::RawResponse(200, "application/json", R"({"status":"OK"})"));
  test::HttpServer direct;
  direct.Routes().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"direct"})", "application/json");
  });
  direct.Start();

  // Through the proxy: the proxy gets the absolute URL in its request line.
  auto viaProxy =
      api::NewClient("http://core.invalid:8080/api", "t", ProxySettings{proxy.Url(), "", ""});
  ASSERT_TRUE(viaProxy);
  // Names under .invalid never resolve, so this call can succeed only if the proxy was given the
  // host name to deal with.
  auto health = viaProxy->Health({});
  ASSERT_TRUE(health) << health.error().Text();
  ASSERT_TRUE(health->JSON200);
  EXPECT_EQ(health->JSON200->Status, "OK");
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with start position 0 tests whether the request begins with this line.
  EXPECT_EQ(requests[0].rfind("GET http://core.invalid:8080/api/health HTTP/1.1\r\n", 0), 0u)
      << requests[0];
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);

  // The no-proxy list sends matching hosts direct; an https proxy is not used for http.
  for (const auto& settings :
       {ProxySettings{proxy.Url(), "", "127.0.0.1"}, ProxySettings{"", proxy.Url(), ""}}) {
    // In both rows a proxy address is set but must not be used: the first lists the host as an
    // exception, the second names a proxy for https only.
    auto client = api::NewClient(direct.Url(), "t", settings);
    ASSERT_TRUE(client);
    auto answer = client->Health({});
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_TRUE(answer->JSON200);
    EXPECT_EQ(answer->JSON200->Status, "direct");
  }

  // Proxy variables in the process environment are never read.
  ::setenv("http_proxy", proxy.Url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.Url().c_str(), 1);
  auto client = api::NewClient(direct.Url(), "t");
  ASSERT_TRUE(client);
  // The answer is kept and checked only after the variables are removed, so a failed call does not
  // leave them set for later tests.
  auto answer = client->Health({});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE(answer->JSON200);
  EXPECT_EQ(answer->JSON200->Status, "direct");
  // Still the single request from the first part; the three calls since then did not go through
  // the proxy.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// The settings are read from a map passed in, so the rows need not touch the process environment.
// The expected values stand in the order http, https, exceptions. In a CGI process, which
// REQUEST_METHOD marks, a Proxy header sent by a client also appears as HTTP_PROXY, so that
// variable is dropped there while HTTPS_PROXY still counts.
TEST(SenderProxy, SettingsFromAnEnvironmentCopy) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    ProxySettings want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"upper case",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"NO_PROXY", "a,b"}},
       {"h:1", "s:2", "a,b"}},
      {"lower case",
       {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "*"}},
       {"h:1", "s:2", "*"}},
      {"upper case wins", {{"HTTPS_PROXY", "S"}, {"https_proxy", "s"}}, {"", "S", ""}},
      {"empty upper case falls back", {{"HTTPS_PROXY", ""}, {"https_proxy", "s"}}, {"", "s", ""}},
      {"CGI environment drops HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "h"}, {"HTTPS_PROXY", "s"}},
       {"", "s", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProxySettings::FromEnvironment(c.env), c.want) << c.name;
}

TEST(SenderTls, RefusesACertificateOutsideTheSystemTrustStore) {
  GlobalInit();
  test::TempDir dir;
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  httplib::SSLServer tls((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  std::atomic<int> served{0};
  tls.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    served++;
    res.set_content(R"({"status":"OK"})", "application/json");
  });
  // Binding comes before the thread starts, so the port is known when the client's URL is put
  // together.
  int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { tls.listen_after_bind(); });
  auto client = api::NewClient("https://127.0.0.1:" + std::to_string(port), "t");
  ASSERT_TRUE(client);
  auto health = client->Health({});
  // The server is stopped and its thread joined before the result is checked: an ASSERT that
  // returned with the thread still joinable would end the whole process.
  tls.stop();
  loop.join();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().Code(), ErrorCode::Transport);
  // Verification fails during the handshake, before an HTTP request is sent, so the handler never
  // ran.
  EXPECT_EQ(served.load(), 0);
}

// A private CA and a loopback HTTPS server whose certificate it signed, for 127.0.0.1 or for
// another name.
class PrivateCa {
 public:
  PrivateCa() {
    const std::string d = dir_.Path().string();
    const std::string script =
        "set -e; cd " + d +
        "; q() { \"$@\" >/dev/null 2>&1; }"
        "; q openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=quorvel-test-ca"
        " -keyout ca.key -out ca.pem"
        "; q openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other-ca"
        " -keyout other.key -out other.pem"
        "; for name in ip:IP:127.0.0.1 dns:DNS:elsewhere.example; do"
        "   q openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout ${name%%:*}.key"
        "     -out ${name%%:*}.csr"
        ";  echo subjectAltName=${name#*:} >${name%%:*}.ext"
        ";  q openssl x509 -req -in ${name%%:*}.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        "     -days 1 -extfile ${name%%:*}.ext -out ${name%%:*}.pem"
        "; done"
        "; mkdir hashed empty && cp ca.pem hashed/ && q openssl rehash hashed";
    // The single quotes keep the outer shell from expanding the variables, so neither the script
    // nor the directory's path may contain one.
    const std::string command = "sh -c '" + script + "'";
    ok_ = std::system(command.c_str()) == 0;
  }
  // False if any step failed; the files are then not to be relied on, so a test asks this first.
  bool Ok() const { return ok_; }
  std::string File(const std::string& name) const { return (dir_.Path() / name).string(); }

 private:
  test::TempDir dir_;
  bool ok_ = false;
};

// Serves "/health" over TLS with `cert` until it goes; counts what it served.
class TlsHealth {
 public:
  TlsHealth(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      served++;
      res.set_content(R"({"status":"OK"})", "application/json");
    });
    // Bound before the thread starts, so Url() is complete as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    loop_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, without which join would wait for ever. The join is
  // needed as well, because destroying a std::thread that is still joinable ends the process.
  ~TlsHealth() {
    server_.stop();
    loop_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/health"; }
  // Atomic, because the handler counts on a server thread while the test reads.
  std::atomic<int> served{0};

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread loop_;
};

TEST(SenderTls, TrustsAPrivateCaOnlyWhereItIsNamedAndStaysStrict) {
  GlobalInit();
  PrivateCa ca;
  ASSERT_TRUE(ca.Ok()) << "openssl could not make the test CA";
  TlsHealth ip(ca.File("ip.pem"), ca.File("ip.key"));
  TlsHealth otherName(ca.File("dns.pem"), ca.File("dns.key"));
  struct Case {
    const char* name;
    // Holds the CA file first and the directory second; an empty text leaves that one unset.
    TrustSettings trust;
    bool forOtherName;
    bool accepted;
  };
  // Either source is enough by itself: the CA's file works beside an empty directory, and the
  // hashed directory works without a file. Naming the wrong CA or a missing file gives an error,
  // not an unverified connection. The last row trusts the CA and must still fail, as trust in the
  // signer does not replace the match of the name.
  const Case cases[] = {
      {"the system's directory alone", {}, false, false},
      {"the CA's file besides the system's directory", {ca.File("ca.pem"), ""}, false, true},
      {"a hashed directory holding the CA", {"", ca.File("hashed")}, false, true},
      {"the CA's file besides a directory without it",
       {ca.File("ca.pem"), ca.File("empty")},
       false,
       true},
      {"a hashed directory without the CA", {"", ca.File("empty")}, false, false},
      {"a file of another CA", {ca.File("other.pem"), ""}, false, false},
      {"a file that is not there", {ca.File("missing.pem"), ""}, false, false},
      {"the CA trusted, the certificate for another name", {ca.File("ca.pem"), ""}, true, false},
  };
  for (const auto& c : cases) {
    TlsHealth& server = c.forOtherName ? otherName : ip;
    // Rows share the two servers, so the count is compared with its value before the call: one
    // more when accepted, unchanged when the handshake was refused.
    const int servedBefore = server.served.load();
    SenderOptions options;
    options.trust = c.trust;
    // A sender for each row, since the trust settings are handed over when it is made.
    auto sender = NewCurlSender(options);
    auto response = sender->Do({}, makeRequest("GET", server.Url()));
    if (c.accepted) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
      EXPECT_EQ(response->StatusCode, 200) << c.name;
      EXPECT_EQ(server.served.load(), servedBefore + 1) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().Code(), ErrorCode::Transport) << c.name;
      EXPECT_EQ(server.served.load(), servedBefore) << c.name;
    }
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR are taken over as they stand, the list of directories still one
// text with its colon. CURL_CA_BUNDLE, which the curl program reads, changes nothing here, and an
// empty environment gives the default settings.
TEST(SenderTls, TrustSettingsComeFromOpenSslsVariables) {
  EXPECT_EQ(TrustSettings::FromEnvironment({}), TrustSettings{});
  EXPECT_EQ(TrustSettings::FromEnvironment({{"SSL_CERT_FILE", "/etc/box/ca.pem"},
                                            {"SSL_CERT_DIR", "/etc/box/certs:/etc/ssl/certs"},
                                            {"CURL_CA_BUNDLE", "/ignored"}}),
            (TrustSettings{"/etc/box/ca.pem", "/etc/box/certs:/etc/ssl/certs"}));
}

}  // namespace
}  // namespace quorvel::apispec
