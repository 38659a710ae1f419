// What a reply tells beside its body, through the daemon's own ends: every reply of a
// peripheral's queue says in its "quorvel-outcome" header whether the job was done, not done
// (nothing reached the device) or is unknown (bytes may be on paper), and a print's reply says
// in "quorvel-bytes" how many bytes the printer took; the box queue's replies carry neither.
// Failures that come again and again, not back to back, are said once per window with a count.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "broker/testing.hpp"
#include "common/action.hpp"
#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

using Value = std::variant<std::string, std::int64_t>;

std::optional<Value> header(const RequestClient::Reply& reply, std::string_view name) {
  const auto found = reply.headers.find(std::string(name));
  if (found == reply.headers.end()) return std::nullopt;
  return found->second;
}
std::optional<Value> outcome(const RequestClient::Reply& reply) {
  return header(reply, kOutcomeHeader);
}
std::optional<Value> bytes(const RequestClient::Reply& reply) {
  return header(reply, kBytesHeader);
}
Value word(Outcome outcome) {
  return std::string(OutcomeName(outcome));
}
Value number(std::int64_t n) {
  return n;
}

class ReplyOutcome : public BoxFixture {
 protected:
  // The reply with its headers; a failure and an empty reply when none came.
  RequestClient::Reply ask(const std::string& queue, const std::string& body,
                           std::chrono::milliseconds timeout = 20s) {
    auto reply = client_->Call(queue, body, timeout);
    if (!reply) {
      ADD_FAILURE() << queue << ": " << reply.error().Text();
      return {};
    }
    return *reply;
  }
  // The reply with that correlation id (others are skipped).
  RequestClient::Reply replyTo(const std::string& correlationId) {
    for (;;) {
      auto reply = client_->NextReply(30s);
      if (!reply) {
        ADD_FAILURE() << "no reply to " << correlationId << ": " << reply.error().Text();
        return {};
      }
      if (reply->correlationId == correlationId) return *reply;
    }
  }
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ReplyOutcome, EachReplyOfAPeripheralTellsWhatHappenedBesideItsUnchangedBody) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  // A write gives up after 1 s without progress (a printer that takes a job slowly is cut off).
  daemon.SetEnv("QUORVEL_TEST_WRITE_TIMEOUT_MS", "1000");
  const std::string uid =
      serve(daemon, backend, {"receipt-printer", "cash-drawer"}, {"-04b8-0202", "-06e5-0001"});
  ASSERT_FALSE(uid.empty());
  const std::string printer = uid + "-04b8-0202", drawer = uid + "-06e5-0001";

  // Done: every byte taken, and the count is the body's length.
  const std::string receipt = "Total 12.50\n\n\n";
  auto done = ask(printer, receipt);
  EXPECT_EQ(done.body, "OK");
  EXPECT_EQ(outcome(done), word(Outcome::Done));
  EXPECT_EQ(bytes(done), number(static_cast<std::int64_t>(receipt.size())));

  // Refused for paper before any byte: not done, nothing taken.
  daemon.Control("port 2 20");
  auto paper = ask(printer, receipt);
  EXPECT_EQ(paper.body, "NOT OK");
  EXPECT_EQ(outcome(paper), word(Outcome::NotDone));
  EXPECT_EQ(bytes(paper), number(0));
  daemon.Control("port 2 18");

  // A stall at the first packet: the printer took nothing, the job can go again.
  daemon.Control("stall 2 1");
  auto stalled = ask(printer, receipt);
  EXPECT_EQ(stalled.body, "");
  EXPECT_EQ(outcome(stalled), word(Outcome::NotDone));
  EXPECT_EQ(bytes(stalled), number(0));

  // Cut off in the middle: a printer taking 4 KiB a second gets a 16 KiB transfer, which times
  // out after about 4 KiB. Those bytes may be on paper: unknown, with what the printer took.
  daemon.Control("rate 2 4096");
  const std::string logo(20'000, 'x');
  auto cut = ask(printer, logo);
  daemon.Control("rate 2 0");
  EXPECT_EQ(cut.body, "");
  EXPECT_EQ(outcome(cut), word(Outcome::Unknown)) << daemon.Log();
  const auto writes = daemon.Writes("2");
  ASSERT_FALSE(writes.empty());
  const auto taken = static_cast<std::int64_t>(writes.back().size() / 2);
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, static_cast<std::int64_t>(logo.size()));
  EXPECT_EQ(bytes(cut), number(taken)) << "the header tells what the printer recorded";
  EXPECT_TRUE(
      daemon.WaitForLog("failed: print of 20000 bytes, " + std::to_string(taken) + " taken: ", 5s))
      << daemon.Log();

  // The drawer: an open whose pulse went is done, and so is a status read; a request no
  // operation answers did nothing. None of them tells bytes.
  auto open = ask(drawer, "open");
  EXPECT_EQ(open.body, "OK");
  EXPECT_EQ(outcome(open), word(Outcome::Done));
  EXPECT_EQ(bytes(open), std::nullopt);
  auto status = ask(drawer, "status");
  EXPECT_EQ(status.body, "closed");
  EXPECT_EQ(outcome(status), word(Outcome::Done));
  auto ignored = ask(drawer, "shut");
  EXPECT_EQ(ignored.body, "");
  EXPECT_EQ(outcome(ignored), word(Outcome::NotDone));
  daemon.Control("stall 3 1");
  auto balked = ask(drawer, "open");
  EXPECT_EQ(balked.body, "NOT OK");
  EXPECT_EQ(outcome(balked), word(Outcome::NotDone));

  // The box queue's replies change nothing outside the box: no header at all.
  auto version = ask(uid + "-quorvel", "version");
  EXPECT_FALSE(version.body.empty());
  EXPECT_TRUE(version.headers.empty());
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ReplyOutcome, AKillInTheMiddleOfAJobIsAnsweredUnknownToTheRedeliveryAndToTheRetry) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  // A slow printer: 100 KB at 8 KiB a second is still printing when the power goes.
  const std::string uid = serve(daemon, backend, {"receipt-printer rate=8192"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  RequestClient::Request job{queue, std::string(100'000, 'y'), std::string("try-1")};
  job.messageId = "logo-7";
  ASSERT_TRUE(client_->Send(job));
  ASSERT_TRUE(Eventually([&] {
    return broker::TraceRequest(dir_.Path() / "box", queue, "", "", "", "logo-7") ==
           broker::RequestTrace::Started;
  })) << daemon.Log();
  std::this_thread::sleep_for(500ms);  // some of it on paper
  daemon.Kill();
  ASSERT_TRUE(Eventually([&] {
    auto info = DescribeQueue(queue);
    return info && info->messagesReady == 1;
  })) << "the broker did not take the request back";

  daemon.Start({"receipt-printer"});
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue, 30s, 2)) << daemon.Log();
  auto redelivered = replyTo("try-1");
  EXPECT_EQ(redelivered.body, "NOT OK") << "the body as ever";
  EXPECT_EQ(outcome(redelivered), word(Outcome::Unknown));
  EXPECT_EQ(bytes(redelivered), std::nullopt) << "nobody knows what the printer took";
  // The requester's retry of the job, a new message with its message id: the same answer.
  job.correlationId = "try-2";
  ASSERT_TRUE(client_->Send(job));
  auto retried = replyTo("try-2");
  EXPECT_EQ(retried.body, "NOT OK");
  EXPECT_EQ(outcome(retried), word(Outcome::Unknown));
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{}) << "printed again after the restart";
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// The lines of `log` that hold `needle`.
std::vector<std::string> linesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// How many failures the lines account for: one for each first line, the count of each
// "failed N more times" line.
size_t failuresSaid(const std::vector<std::string>& lines) {
  size_t said = 0;
  for (const std::string& line : lines) {
    const auto more = line.find(" failed ");
    if (line.find(" failed: ") != std::string::npos) {
      ++said;
    } else if (more != std::string::npos && line.find(" more time", more) != std::string::npos) {
      said += std::stoul(line.substr(more + 8));
    }
  }
  return said;
}

class FailureStorm : public ReplyOutcome {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FailureStorm, AStallEveryFewPrintsIsSaidOncePerWindowWithItsCount) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("QUORVEL_TEST_FOLD_MS", "2000");
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  size_t failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    if (i % 7 == 3) daemon.Control("stall 2 1");
    // Jobs of all sizes: the failure is the same whatever the size.
    auto reply = ask(queue, std::string(20 + i, 'r') + "\n");
    if (reply.body != "OK") ++failed;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // 43 stalls asked for; a status request between two jobs may take one instead of a print.
  EXPECT_GE(failed, 30u);
  // Once the last window has passed, the next command brings its count.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(ask(queue, "after\n").body, "OK");
  const auto lines = linesWith(daemon.Log(), "command on " + queue + " failed");
  EXPECT_EQ(failuresSaid(lines), failed) << daemon.Log();
  RecordProperty("failures", static_cast<int>(failed));
  RecordProperty("lines", static_cast<int>(lines.size()));
  // The first at once, then one line per window at most.
  const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 2000;
  EXPECT_LE(lines.size(), static_cast<size_t>(windows) + 2) << daemon.Log();
  EXPECT_NE(daemon.Log().find("command on " + queue + " failed: print of 24 bytes: "),
            std::string::npos)
      << daemon.Log();
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FailureStorm, APortStatusFlappingEvery30MsLogsABoundedNumberOfLinesAndEndsTrue) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("QUORVEL_TEST_FOLD_MS", "2000");
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  const std::string logBefore = daemon.Log();
  const auto linesBefore = std::count(logBefore.begin(), logBefore.end(), '\n');

  std::atomic<bool> flapping{true};
  std::thread flapper([&] {
    for (bool out = true; flapping; out = !out) {
      daemon.Control(out ? "port 2 20" : "port 2 18");
      std::this_thread::sleep_for(30ms);
    }
    daemon.Control("port 2 18");
  });
  size_t refused = 0;
  for (int i = 0; i < 100; ++i) {
    auto reply = ask(queue, "receipt " + std::to_string(i) + "\n");
    if (reply.body == "NOT OK") ++refused;
    std::this_thread::sleep_for(10ms);
  }
  flapping = false;
  flapper.join();
  EXPECT_GT(refused, 0u);
  // The USB polls bring the counts once the window has passed, with the readiness of now: the
  // log's last word on the printer is true.
  const auto lastSaid = [&] {
    std::string last;
    for (std::string& line : linesWith(daemon.Log(), "printer 04b8:0202 "))
      if (line.find("command on ") == std::string::npos) last = std::move(line);
    return last;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string last = lastSaid();
        return last.ends_with("ready again") || last.ends_with("; ready now");
      },
      10s))
      << daemon.Log();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ask(queue, "after\n").body, "OK");  // brings the count of the last refusals
  const std::string log = daemon.Log();
  const auto lines = std::count(log.begin(), log.end(), '\n') - linesBefore;
  // Before: a line for each refusal and for each change the printer showed (138 for 100
  // prints). Now: per kind of line a first one and one per 2 s window.
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("lines", static_cast<int>(lines));
  EXPECT_LE(lines, 40) << log;
  const std::string last = lastSaid();
  EXPECT_TRUE(last.ends_with("ready again") || last.ends_with("; ready now")) << log;
  const auto failures = linesWith(log, "command on " + queue + " failed");
  EXPECT_EQ(failuresSaid(failures), refused) << log;
}

}  // namespace
}  // namespace quorvel::test
