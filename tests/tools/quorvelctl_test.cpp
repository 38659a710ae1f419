// quorvelctl run as a child process against command servers of our broker link on the private
// broker: what it sends, what it prints, its exit statuses and its errors.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "support/broker/test_broker.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

using Outcome = Finished;

// Runs quorvelctl with `args`, standard input from `input`, and the environment of this process
// without QUORVEL_AMQP_URL, plus `env`. Killed after 30 s.
Outcome runCtl(const TempDir& dir, std::vector<std::string> args, const std::string& input = "",
               const std::vector<std::string>& env = {}) {
  static int serial = 0;
  const std::string in = "run" + std::to_string(++serial) + ".in";
  dir.WriteFile(in, input);
  Command command;
  command.argv = std::move(args);
  command.argv.insert(command.argv.begin(), QUORVELCTL_BINARY);
  command.input = dir / in;
  command.unset = {"QUORVEL_AMQP_URL"};
  for (const auto& entry : env) {
    const auto equals = entry.find('=');
    command.env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return RunToEnd(std::move(command), 30s);
}

// A command server that answers with a fixed reply and keeps every request it took.
class Server {
 public:
  Server(broker::Connection& connection, const std::string& queue, std::string reply) {
    auto served =
        connection.Serve(queue, [this, reply](const std::string& request, const StartedFn&,
                                              const RequestProperties& properties) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          types_.push_back(properties.type);
          return ActionResult{reply, std::nullopt};
        });
    EXPECT_TRUE(served) << served.error().Text();
  }
  // Echoes each request.
  Server(broker::Connection& connection, const std::string& queue) {
    auto served = connection.Serve(queue, [this](const std::string& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      return ActionResult{request, std::nullopt};
    });
    EXPECT_TRUE(served) << served.error().Text();
  }

  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The AMQP type of each request (fixed-reply servers only); empty for none.
  std::vector<std::string> Types() const {
    std::lock_guard lock(mutex_);
    return types_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> types_;
};

class Quorvelctl : public ::testing::Test {
 protected:
  void SetUp() override {
    broker::DialOptions options;
    options.connectionName = UniqueName("quorvelctl-test");
    auto connection = broker::Connection::Dial(Broker().amqpUrl, options);
    ASSERT_TRUE(connection) << connection.error().Text();
    connection_ = std::move(*connection);
    auto client = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }

  Outcome ctl(std::vector<std::string> args, const std::string& input = "",
              const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"--url", Broker().amqpUrl});
    return runCtl(dir_, std::move(args), input, env);
  }

  TempDir dir_;
  std::shared_ptr<broker::Connection> connection_;
  std::unique_ptr<RequestClient> client_;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(Quorvelctl, PrintsTheReplyExactlyAndExitsByTheCommandsSuccessReply) {
  dir_.WriteFile("receipt.bin", std::string("\x1b@Hello\x00\xff\n", 10));
  struct Case {
    std::string what;
    std::vector<std::string> args;  // "Q" stands for the case's queue
    std::string queueSuffix;        // the queue the server listens on: Q + suffix
    std::string request;            // what the server must take
    std::string reply;
    int status;
    std::string type = {};  // the AMQP type the request must carry (none: empty)
  };
  const std::string file = (dir_.Path() / "receipt.bin").string();
  const Case cases[] = {
      {"version", {"version", "Q"}, "-quorvel", "version", "v.2.0.0\n", 0},
      {"version, unknown action", {"version", "Q"}, "-quorvel", "version", "unknown action", 0},
      {"open OK", {"open", "Q"}, "", "open", "OK", 0},
      {"open NOT OK", {"open", "Q"}, "", "open", "NOT OK", 1},
      {"open, empty reply", {"open", "Q"}, "", "open", "", 1},
      {"status open", {"status", "Q"}, "", "status", "open", 0},
      {"status closed", {"status", "Q"}, "", "status", "closed", 0},
      {"status, empty reply", {"status", "Q"}, "", "status", "", 1},
      {"print a file", {"print", "Q", file}, "", std::string("\x1b@Hello\x00\xff\n", 10), "OK", 0},
      {"print, NOT OK",
       {"print", "Q", file},
       "",
       std::string("\x1b@Hello\x00\xff\n", 10),
       "NOT OK",
       1},
      {"send, empty reply", {"send", "Q", "hello world"}, "", "hello world", "", 0},
      {"send a dash", {"send", "Q", "--", "--help"}, "", "--help", "x\n\x01y", 0},
      {"options after the command", {"open", "Q", "--timeout", "5"}, "", "open", "OK", 0},
      {"drawer-open OK", {"drawer-open", "Q"}, "", "", "OK", 0, "drawer-open"},
      {"drawer-open NOT OK", {"drawer-open", "Q"}, "", "", "NOT OK", 1, "drawer-open"},
      {"drawer-open, empty reply", {"drawer-open", "Q"}, "", "", "", 1, "drawer-open"},
      {"drawer-status closed", {"drawer-status", "Q"}, "", "", "closed", 0, "drawer-status"},
      {"drawer-status open", {"drawer-status", "Q"}, "", "", "open", 0, "drawer-status"},
      {"drawer-status, empty reply", {"drawer-status", "Q"}, "", "", "", 1, "drawer-status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string queue = UniqueName("ctl");
    Server server(*connection_, queue + c.queueSuffix, c.reply);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "Q") a = queue;
    }
    const Outcome run = ctl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.reply);
    EXPECT_EQ(server.Requests(), std::vector<std::string>{c.request});
    EXPECT_EQ(server.Types(), std::vector<std::string>{c.type});
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find("quorvelctl: " + c.args[0] + ": "), std::string::npos) << run.err;
    }
  }
}

// What the box says happened: one "name: value" line per reply header on standard error, after
// the body, which stays alone and exact on standard output; the exit status by the body as ever.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(Quorvelctl, PrintsTheOutcomeHeadersOnStandardErrorBesideTheExactBody) {
  dir_.WriteFile("receipt.bin", "total 12.50\n");
  const std::string file = (dir_.Path() / "receipt.bin").string();
  const auto result = [](std::string reply, quorvel::Outcome outcome,
                         std::optional<std::uint64_t> bytes) {
    ActionResult r{std::move(reply), std::nullopt};
    r.outcome = outcome;
    r.bytes = bytes;
    return r;
  };
  struct Case {
    std::string what;
    std::vector<std::string> args;
    ActionResult result;
    broker::Replies replies;
    std::string headers;  // the lines on standard error before any complaint
    int status;
  };
  const Case cases[] = {
      {"print done",
       {"print", "Q", file},
       result("OK", quorvel::Outcome::Done, 12),
       broker::Replies::WithOutcome,
       "quorvel-outcome: done\nquorvel-bytes: 12\n",
       0},
      {"print cut off",
       {"print", "Q", file},
       result("", quorvel::Outcome::Unknown, 409599),
       broker::Replies::WithOutcome,
       "quorvel-outcome: unknown\nquorvel-bytes: 409599\n",
       1},
      {"print refused",
       {"print", "Q", file},
       result("NOT OK", quorvel::Outcome::NotDone, 0),
       broker::Replies::WithOutcome,
       "quorvel-outcome: not-done\nquorvel-bytes: 0\n",
       1},
      {"drawer open",
       {"open", "Q"},
       result("OK", quorvel::Outcome::Done, std::nullopt),
       broker::Replies::WithOutcome,
       "quorvel-outcome: done\n",
       0},
      {"a queue that tells nothing",
       {"send", "Q", "version"},
       result("v.2.0.0", quorvel::Outcome::Done, 7),
       broker::Replies::Bare,
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string queue = UniqueName("ctl-outcome");
    ASSERT_TRUE(connection_->Serve(
        queue, [result = c.result](const std::string&) { return result; }, "", c.replies));
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "Q") a = queue;
    }
    const Outcome run = ctl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.result.reply);
    EXPECT_EQ(run.err.substr(0, c.headers.size()), c.headers) << run.err;
    EXPECT_EQ(run.err.find("quorvel-", c.headers.size()), std::string::npos) << run.err;
  }
}

TEST_F(Quorvelctl, PrintFromStandardInputIsByteExact) {
  std::string bytes;
  for (int round = 0; round < 600; ++round) {
    for (int b = 0; b < 256; ++b)
      bytes += static_cast<char>(b);
  }
  bytes += "\x1b@\x1d!\x11 Total\r\n";
  const std::string queue = UniqueName("ctl-stdin");
  Server echo(*connection_, queue);
  const Outcome run = ctl({"print", queue, "-"}, bytes);
  EXPECT_EQ(run.status, 1) << run.err;  // the echo is not "OK"
  EXPECT_EQ(echo.Requests(), std::vector<std::string>{bytes});
  EXPECT_TRUE(run.out == bytes) << "standard output differs from the request";
}

TEST_F(Quorvelctl, NoReplyEndsAtTheTimeOutAndTheRequestExpires) {
  const std::string queue = UniqueName("ctl-silent");
  ASSERT_TRUE(client_->Declare(queue, true));  // a queue nobody serves, like an offline box's
  const Outcome run = ctl({"--timeout", "1.5", "open", queue});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quorvelctl: no reply from queue '" + queue + "' within 1.5 s\n");
  EXPECT_GE(run.took, 1500ms);
  EXPECT_LT(run.took, 6000ms);
  // The drawer must not open when the box comes back: the request is gone from the queue.
  auto counts = client_->Inspect(queue);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->messages, 0u);
  EXPECT_TRUE(client_->Delete(queue));
}

TEST_F(Quorvelctl, AQueueTheBrokerDoesNotHaveIsReportedAtOnce) {
  const std::string queue = UniqueName("ctl-missing");
  const Outcome run = ctl({"--timeout", "20", "status", queue});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quorvelctl: the broker has no queue '" + queue + "'\n");
  EXPECT_LT(run.took, 10s);
}

TEST_F(Quorvelctl, BrokerFailuresNameTheProblemButNeverThePassword) {
  const std::string& password = Broker().password;
  std::string wrongVhost = Broker().amqpUrl + "no-such-vhost";
  std::string wrongPassword = Broker().amqpUrl;
  wrongPassword.replace(wrongPassword.find(password), password.size(), "Wrong" + password);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string secret;
    std::string says;
  };
  const Case cases[] = {
      {"refused",
       {"--url", "amqp://quorvel:S3cretPw@127.0.0.1:1/", "open", "q"},
       "S3cretPw",
       "connecting to 127.0.0.1:1"},
      {"not a URL",
       {"--url", "amqp://quorvel:S3cretPw@host:port/", "open", "q"},
       "S3cretPw",
       "invalid broker URL amqp://quorvel:***@host:port/"},
      {"wrong password", {"--url", wrongPassword, "open", "q"}, "Wrong" + password, "logging in"},
      {"unknown vhost", {"--url", wrongVhost, "open", "q"}, password, "logging in"},
      {"CA file with amqp",
       {"--url", Broker().amqpUrl, "--cacert", Broker().caFile, "open", "q"},
       password,
       "a CA file needs an amqps:// URL"},
      {"untrusted certificate",
       {"--url", Broker().amqpsUrl, "--cacert", Broker().otherCaFile, "open", "q"},
       password,
       "connecting to localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = runCtl(dir_, c.args);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.secret), std::string::npos) << run.err;
  }

  // Passwords holding the URL's delimiters, unencoded: whatever the error, no part of the
  // password after its first character shows.
  for (const std::string special : {"?", "#", "@", "/", "%", ":", "?#@/%:"}) {
    const std::string secret = "Top" + special + "Secret99";
    SCOPED_TRACE(secret);
    const Outcome run =
        runCtl(dir_, {"--url", "amqp://quorvel:" + secret + "@127.0.0.1:1/", "open", "q"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err.find("Secret99"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Top" + special), std::string::npos) << run.err;
  }
}

TEST_F(Quorvelctl, AmqpsWithAPrivateCaAndTheUrlFromTheEnvironment) {
  const std::string box = UniqueName("box");
  Server server(*connection_, box + "-quorvel", "v.2.0.0\n");
  const Outcome tls = runCtl(dir_, {"--cacert", Broker().caFile, "version", box}, "",
                             {"QUORVEL_AMQP_URL=" + Broker().amqpsUrl});
  EXPECT_EQ(tls.status, 0) << tls.err;
  EXPECT_EQ(tls.out, "v.2.0.0\n");
  // --url wins over the environment.
  const Outcome both = runCtl(dir_, {"--url", Broker().amqpUrl, "version", box}, "",
                              {"QUORVEL_AMQP_URL=amqp://nobody:x@127.0.0.1:1/"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"version", "version"}));
}

TEST_F(Quorvelctl, CommandLineHelpAndRender) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;  // exact, or the start of it when it ends in "..."
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{}, "", 2, "", "no command given"},
      {{"frobnicate"}, "", 2, "", "unknown command \"frobnicate\""},
      {{"open"}, "", 2, "", "usage: quorvelctl [OPTIONS] open QUEUE"},
      {{"send", "q", "a", "b"}, "", 2, "", "usage: quorvelctl [OPTIONS] send QUEUE TEXT"},
      {{"open", "q"}, "", 2, "", "no broker URL: give --url URL or set QUORVEL_AMQP_URL"},
      {{"--timeout", "0", "open", "q"}, "", 2, "", "--timeout wants seconds greater than 0"},
      {{"--timeout", "soon", "open", "q"}, "", 2, "", "--timeout wants seconds"},
      {{"--verbose", "open", "q"}, "", 2, "", "unknown option --verbose"},
      {{"open", "q", "--url"}, "", 2, "", "--url needs a value"},
      {{"--help"}, "", 0, "usage: quorvelctl [OPTIONS] COMMAND [ARGS...]\n...", ""},
      {{"help"}, "", 0, "usage: quorvelctl [OPTIONS] COMMAND [ARGS...]\n...", ""},
      {{"open", "--help"}, "", 0, "usage: quorvelctl [OPTIONS] open QUEUE\n...", ""},
      {{"help", "print"}, "", 0, "usage: quorvelctl [OPTIONS] print QUEUE FILE|-\n...", ""},
      {{"render", "1b40", "-", "4869", "0A"}, "", 0, "[INIT] Hi [LF]\n", ""},
      {{"render"}, "\x1b@Hi\n", 0, "[INIT] Hi [LF]\n", ""},
      {{"render", "1b4"}, "", 2, "", "\"1b4\" is not hex"},
      {{"doctor", "--remote", "qv-1"}, "", 2, "", "no broker URL"},
      {{"doctor", "--remote", ""}, "", 2, "", "--remote wants the box's uid"},
      {{"doctor", "--remote", "qv-1", "--dir", "/tmp"}, "", 2, "", "--dir and --runtime-dir look"},
      {{"version", "qv-1", "--remote", "qv-1"}, "", 2, "", "are options of doctor, not of version"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    const Outcome run = runCtl(dir_, c.args, c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out.size() > 3 && c.out.substr(c.out.size() - 3) == "...") {
      EXPECT_EQ(run.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << run.out;
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quorvel::test
