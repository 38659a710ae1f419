// The daemon against a back end that answers badly: wrong JSON types, bodies above the cap,
// endless bodies, redirect loops between hosts, answers that drip. Each bad answer gives a
// logged error and the supervision cycle goes on (the step is tried again next cycle); once the
// back end answers well again the box enrols. A health check that does not answer "OK" ends the
// daemon with its documented status 42.

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback.hpp"
#include "reliability_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {
namespace {

constexpr const char* kJson = "application/json";
const std::string kGoodBox =
    R"({"activationCode":"ABCD-2345","deviceIdentifier":"dev-1","quorvelUid":"qv-1"})";

enum class Answer {
  Good,
  WrongTypes,    // members of the wrong JSON type
  NotJson,       // a JSON content type over a body that is no JSON
  Huge,          // 5 MiB with its length announced, above the 4 MiB cap
  Endless,       // chunked, as fast as it goes, until the answer is changed
  Drip,          // chunked, one byte every 100 ms, until the answer is changed
  RedirectLoop,  // 307 to another host, which sends it back, and so on
  Deep,          // nested arrays below the 4 MiB cap: nothing this API answers nests so deep
};

// A back end on 127.0.0.1 whose box creation answers as told, and a second host on 127.0.0.2
// that only redirects back.
class BadBackend {
 public:
  explicit BadBackend(bool healthy = true) : main_("127.0.0.1"), other_("127.0.0.2") {
    main_.Routes().Get("/health", [healthy](const httplib::Request&, httplib::Response& res) {
      res.set_content(healthy ? R"({"status":"OK"})" : R"({"status":["OK"]})", kJson);
    });
    main_.Routes().Post("/quorvels", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("hop")) {  // back from the other host: round again
        res.status = 307;
        res.set_header("Location", other_.Url() + "/quorvels");
        return;
      }
      ++creations_;
      answer(res);
    });
    // Approval stays pending: the box stops at its first stage.
    main_.Routes().Post(R"(/quorvels/[^/]+)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"error":"authorization_pending"})", kJson);
    });
    other_.Routes().Post("/quorvels", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", main_.Url() + "/quorvels?hop=1");
    });
    main_.Start();
    other_.Start();
  }

  ~BadBackend() { stopping_ = true; }

  std::string Url() const { return main_.Url() + "/"; }
  void Set(Answer answer) { answer_ = answer; }
  int Creations() const { return creations_; }

 private:
  void answer(httplib::Response& res) {
    switch (answer_.load()) {
      case Answer::Good:
        res.set_content(kGoodBox, kJson);
        break;
      case Answer::WrongTypes:
        res.set_content(R"({"activationCode":1234,"deviceIdentifier":["d"],"quorvelUid":{}})",
                        kJson);
        break;
      case Answer::NotJson:
        res.set_content("<html>maintenance</html>", kJson);
        break;
      case Answer::Huge:
        res.set_content(std::string(5 << 20, ' ') + kGoodBox, kJson);
        break;
      case Answer::Endless:
        res.set_chunked_content_provider(kJson, [this](size_t, httplib::DataSink& sink) {
          static const std::string block(64 << 10, ' ');
          return answer_ == Answer::Endless && !stopping_ && sink.write(block.data(), block.size());
        });
        break;
      case Answer::Drip:
        res.set_chunked_content_provider(kJson, [this](size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(100ms);
          return answer_ == Answer::Drip && !stopping_ && sink.write(" ", 1);
        });
        break;
      case Answer::Deep:
        res.set_content(std::string(2'000'000, '[') + std::string(2'000'000, ']'), kJson);
        break;
      case Answer::RedirectLoop:
        res.status = 307;
        res.set_header("Location", other_.Url() + "/quorvels");
        break;
    }
  }

  // Before the servers, so that they outlive the servers' threads.
  std::atomic<Answer> answer_{Answer::Good};
  std::atomic<int> creations_{0};
  std::atomic<bool> stopping_{false};
  HttpServer main_;
  HttpServer other_;
};

struct Case {
  const char* name;
  Answer answer;
  const char* logged;  // a piece of the error the daemon logs for it
};

// Test names carry the case's name; so do failure messages.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class BadBackendAnswers : public ::testing::TestWithParam<Case> {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_P(BadBackendAnswers, AreLoggedAndTheCycleGoesOnUntilTheBackEndRecovers) {
  const Case& c = GetParam();
  BadBackend backend;
  backend.Set(c.answer);
  TempDir dir;
  dir.WriteFile(".env", DaemonEnv(backend.Url()));
  const auto log = dir / "daemon.log";
  DaemonProcess daemon(dir.Path(), log);

  // The bad answer was logged and a later cycle tried again, with the daemon still there.
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(log).find(c.logged) != std::string::npos && backend.Creations() >= 2; },
      90s))
      << ReadFile(log);
  ASSERT_TRUE(daemon.Running()) << ReadFile(log);
  EXPECT_EQ(ReadFile(dir / "quorvel.conf").find("qv-1"), std::string::npos);

  backend.Set(Answer::Good);
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(dir / "quorvel.conf").find("QUORVEL_QUORVEL_ID=qv-1\n") !=
               std::string::npos;
      },
      60s))
      << ReadFile(log);
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(log).find("authorization_pending") != std::string::npos;
  })) << ReadFile(log);
  EXPECT_TRUE(daemon.Running()) << ReadFile(log);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, BadBackendAnswers,
    ::testing::Values(Case{"WrongTypes", Answer::WrongTypes,
                           "json: cannot decode number into member"},
                      Case{"NotJson", Answer::NotJson, "json: [json.exception.parse_error"},
                      Case{"Huge", Answer::Huge, "larger than 4194304 bytes"},
                      Case{"Endless", Answer::Endless, "larger than 4194304 bytes"},
                      Case{"RedirectLoop", Answer::RedirectLoop, "stopped after 10 redirects"},
                      Case{"Drip", Answer::Drip, "timed out"},
                      Case{"Deep", Answer::Deep, "json: nested deeper than 64 levels"}),
    [](const auto& param) { return std::string(param.param.name); });

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BadBackendHealth, AHealthAnswerOfTheWrongTypeEndsTheDaemonWith42) {
  BadBackend backend(/*healthy=*/false);
  TempDir dir;
  dir.WriteFile(".env", DaemonEnv(backend.Url()));
  DaemonProcess daemon(dir.Path(), dir / "daemon.log");
  EXPECT_EQ(daemon.WaitExit(30s), 42) << ReadFile(dir / "daemon.log");
  EXPECT_NE(ReadFile(dir / "daemon.log").find("unable to connect to Vemo Core"), std::string::npos);
}

// The bearer token goes to the back end's own host only, also when the back end redirects the
// status-reset loop's calls to another host.
TEST(BadBackendRedirect, TheTokenStaysWithTheFirstHost) {
  HttpServer main("127.0.0.1"), other("127.0.0.2");
  std::atomic<int> redirected{0}, leaked{0};
  main.Routes().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"OK"})", kJson);
  });
  main.Routes().Get(R"(/quorvels/qv-1/peripherals)",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      res.status = 307;
                      res.set_header("Location", other.Url() + req.path);
                    });
  other.Routes().Get(R"(/quorvels/qv-1/peripherals)",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       ++redirected;
                       if (req.has_header("Authorization")) ++leaked;
                       res.set_content(R"({"items":[],"paging":{"pageNumber":1}})", kJson);
                     });
  main.Start();
  other.Start();

  TempDir dir;
  dir.WriteFile(".env", DaemonEnv(main.Url() + "/"));
  // An enrolled box whose broker cannot be reached (port 1): the cycle keeps dialling while the
  // status-reset loop lists the box's peripherals.
  dir.WriteFile("quorvel.conf",
                "QUORVEL_IDENTIFIER=dev-1\nQUORVEL_ACTIVATION_CODE=ABCD-2345\n"
                "QUORVEL_QUORVEL_ID=qv-1\nQUORVEL_CONNECTION_STRING=amqp://u:p@127.0.0.1:1/\n"
                "QUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=tok-secret\n");
  ::chmod((dir / "quorvel.conf").c_str(), 0600);
  DaemonProcess daemon(dir.Path(), dir / "daemon.log");
  ASSERT_TRUE(Eventually([&] { return redirected >= 3; }, 30s)) << ReadFile(dir / "daemon.log");
  EXPECT_EQ(leaked, 0);
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(ReadFile(dir / "daemon.log").find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::test
