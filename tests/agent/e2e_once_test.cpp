// Every command runs once, through the daemon's own ends: a request the broker delivers again
// after the daemon ended is answered from the daemon's reply memory (in its working directory)
// when it is the very request that was handled, and runs when it only shares a correlation id;
// the daemon's own exits let a running print finish and be acknowledged first.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "broker/testing.hpp"
#include "e2e_fixture.hpp"
#include "holding_proxy.hpp"

namespace quorvel::test {
namespace {

// Every thread of `pid` is stopped (state T): SIGSTOP has taken hold.
bool allThreadsStopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
      return false;
    }
  }
  return !error;
}

class EveryCommandOnce : public BoxFixture {
 protected:
  void SetUp() override {
    BoxFixture::SetUp();
    allow("04b8:0202\n");
  }

  // Starts the daemon with a receipt printer (device "2") and waits until its queue is served.
  void start(Daemon& daemon, const Backend& backend, size_t runs = 1) {
    daemon.Start({"receipt-printer"});
    ASSERT_TRUE(daemon.WaitForLog("Open queue: ", 30s, 2 * runs)) << daemon.Log();
    uid_ = backend.Box()["quorvelUid"];
    ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue(), 20s, runs)) << daemon.Log();
  }
  std::string printerQueue() const { return uid_ + "-04b8-0202"; }

  void send(const std::string& correlationId, const std::string& body) {
    ASSERT_TRUE(client_->Send({printerQueue(), body, correlationId}));
  }
  // A request of a job that carries one message id for all its tries.
  void sendTry(const std::string& messageId, const std::string& correlationId,
               const std::string& body) {
    RequestClient::Request request{printerQueue(), body, correlationId};
    request.messageId = messageId;
    ASSERT_TRUE(client_->Send(request));
  }
  // The reply with that correlation id (others are skipped).
  std::string replyTo(const std::string& correlationId) {
    for (;;) {
      auto reply = client_->NextReply(20s);
      if (!reply) return "<no reply: " + reply.error().Text() + ">";
      if (reply->correlationId == correlationId) return reply->body;
    }
  }
  bool queueSettled() {
    auto info = DescribeQueue(printerQueue());
    return info && info->messagesReady == 0 && info->messagesUnacknowledged == 0;
  }
  bool daemonHoldsARequest() {
    auto info = DescribeQueue(printerQueue());
    return info && info->messagesUnacknowledged == 1;
  }
  // The reply memory of the printer's queue has this request.
  bool remembered(const std::string& correlationId, const std::string& body) {
    return broker::RemembersRequest(dir_.Path() / "box", printerQueue(), correlationId,
                                    client_->ReplyQueue(), body);
  }

  broker::RequestTrace traceOf(const std::string& messageId) {
    return broker::TraceRequest(dir_.Path() / "box", printerQueue(), "", "", "", messageId);
  }

  std::string uid_;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EveryCommandOnce, ARedeliveredRequestRunsUnlessItIsTheVeryOneHandled) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  start(daemon, backend);
  send("order-7", "first receipt\n");
  ASSERT_EQ(replyTo("order-7"), "OK");
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();

  // While the daemon is away: the requester reuses its correlation id for another receipt, and
  // the first request comes again, byte for byte. Both are delivered to a consumer that ends
  // without acknowledging them, so that the broker marks them redelivered.
  send("order-7", "second receipt\n");
  send("order-7", "first receipt\n");
  {
    auto holder = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(holder) << holder.error().Text();
    ASSERT_TRUE((*holder)->HoldExclusive(printerQueue()));
    ASSERT_TRUE(Eventually([&] {
      auto info = DescribeQueue(printerQueue());
      return info && info->messagesUnacknowledged == 2;
    }));
  }

  start(daemon, backend, 2);
  EXPECT_EQ(replyTo("order-7"), "OK");
  EXPECT_EQ(replyTo("order-7"), "OK");
  ASSERT_TRUE(Eventually([&] { return queueSettled(); })) << daemon.Log();
  // The second receipt is printed; the first is not printed again (this run's printer).
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{Hex("second receipt\n")});
  EXPECT_EQ(daemon.CountInLog("Forgetting the handled requests"), 0u) << daemon.Log();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EveryCommandOnce, APrintKilledBeforeItsAcknowledgementIsAnsweredFromMemoryAfterARestart) {
  HoldingProxy proxy(PortOf(Broker().amqpUrl));
  Backend backend({"--connection-string", proxy.Via(Broker().amqpUrl), "--auto-approve"});
  Daemon daemon(dir_, backend);
  start(daemon, backend);

  // The printer is slow: the daemon takes the request and prints while the test holds back
  // whatever the daemon sends, so its reply and acknowledgement never leave the box.
  daemon.Control("mode 2 hang");
  send("receipt-42", "total 12.50\n");
  ASSERT_TRUE(Eventually([&] { return daemonHoldsARequest(); })) << daemon.Log();
  proxy.Hold();
  daemon.Control("finish 2");
  ASSERT_TRUE(Eventually([&] { return remembered("receipt-42", "total 12.50\n"); }))
      << daemon.Log();
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{Hex("total 12.50\n")});
  // The end of power: after the print and the memory write, before the acknowledgement.
  daemon.Kill();
  proxy.Cut();
  ASSERT_TRUE(Eventually([&] {
    auto info = DescribeQueue(printerQueue());
    return info && info->messagesReady == 1;
  })) << "the broker did not take the request back";

  start(daemon, backend, 2);
  EXPECT_EQ(replyTo("receipt-42"), "OK");
  ASSERT_TRUE(Eventually([&] { return queueSettled(); })) << daemon.Log();
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{}) << "printed again after the restart";

  // A fresh request with the same id and body is a new request: it prints.
  send("receipt-42", "total 12.50\n");
  EXPECT_EQ(replyTo("receipt-42"), "OK");
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{Hex("total 12.50\n")});
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EveryCommandOnce, RetriesWithTheMessageIdOfAJobPrintItOnceEvenAfterARestart) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  start(daemon, backend);

  // The requester times out on a slow print and sends it again (its own retry, a new message
  // and a new correlation id, the job's message id); another job with the same text follows.
  daemon.Control("mode 2 hang");
  sendTry("job-1", "try-1", "receipt 1\n");
  ASSERT_TRUE(Eventually([&] { return daemonHoldsARequest(); })) << daemon.Log();
  sendTry("job-1", "try-2", "receipt 1\n");
  sendTry("job-2", "try-1b", "receipt 1\n");
  daemon.Control("finish 2");
  EXPECT_EQ(replyTo("try-1"), "OK");
  EXPECT_EQ(replyTo("try-2"), "OK");
  EXPECT_EQ(replyTo("try-1b"), "OK");
  ASSERT_TRUE(Eventually([&] { return queueSettled(); })) << daemon.Log();
  EXPECT_EQ(daemon.Writes("2"), (std::vector<std::string>{Hex("receipt 1\n"), Hex("receipt 1\n")}));

  // A job's id is known by the next run too, whatever the body (a retry that changed nothing
  // else is all a requester sends, but the id alone decides).
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
  start(daemon, backend, 2);
  sendTry("job-1", "try-3", "receipt 1\n");
  EXPECT_EQ(replyTo("try-3"), "OK");
  sendTry("job-2", "try-2b", "another text\n");
  EXPECT_EQ(replyTo("try-2b"), "OK");
  sendTry("job-3", "try-1c", "receipt 1\n");
  EXPECT_EQ(replyTo("try-1c"), "OK");
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{Hex("receipt 1\n")});
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EveryCommandOnce, ARequestWithoutCorrelationIdRedeliveredAfterAConnectionCutPrintsOnce) {
  HoldingProxy proxy(PortOf(Broker().amqpUrl));
  Backend backend({"--connection-string", proxy.Via(Broker().amqpUrl), "--auto-approve"});
  Daemon daemon(dir_, backend);
  start(daemon, backend);

  // The print ends while the link holds the daemon's reply and acknowledgement; the connection
  // is then cut, and the broker hands the request to the daemon again once it has redialled.
  daemon.Control("mode 2 hang");
  ASSERT_TRUE(client_->Send({printerQueue(), "no id\n", std::nullopt}));
  ASSERT_TRUE(Eventually([&] { return daemonHoldsARequest(); })) << daemon.Log();
  proxy.Hold();
  daemon.Control("finish 2");
  ASSERT_TRUE(Eventually([&] { return remembered("", "no id\n"); })) << daemon.Log();
  proxy.Cut();
  auto reply = client_->NextReply(60s);
  ASSERT_TRUE(reply) << reply.error().Text() << daemon.Log();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_FALSE(reply->correlationId.has_value());
  ASSERT_TRUE(Eventually([&] { return queueSettled(); }, 30s)) << daemon.Log();
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{Hex("no id\n")});
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EveryCommandOnce, APrintThePrinterTookAsTheDaemonDiedIsAnsweredNotOkAndNeverRunAgain) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  start(daemon, backend);

  // The transfer is held in the printer; the start record is on disk before its first byte.
  daemon.Control("mode 2 hang");
  sendTry("job-9", "try-1", "total 99.00\n");
  ASSERT_TRUE(Eventually([&] { return traceOf("job-9") == broker::RequestTrace::Started; }))
      << daemon.Log();
  // The daemon stops; the printer takes the bytes without the daemon learning it; power goes.
  // The start record comes just before the transfer is handed to the device: when the daemon
  // stopped in between, nothing is held yet, and it goes on until the printer holds the bytes.
  const pid_t pid = daemon.DaemonPid();
  ASSERT_GT(pid, 0);
  std::vector<std::string> writes;
  for (int attempt = 0; attempt < 50 && writes.empty(); ++attempt) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(Eventually([&] { return allThreadsStopped(pid); }, 5s));
    // Stopped in the middle of a device exchange, the daemon leaves the emulator waiting for
    // the rest of it, and no command would be answered: continue it and try again.
    if (!daemon.ControlWithin("writes 2", 3s)) {
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
      std::this_thread::sleep_for(200ms);
      continue;
    }
    daemon.Control("finish 2");
    writes = daemon.Writes("2");
    if (!writes.empty()) break;
    daemon.Control("mode 2 hang");
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(writes, std::vector<std::string>{Hex("total 99.00\n")});
  daemon.Kill();
  ASSERT_TRUE(Eventually([&] {
    auto info = DescribeQueue(printerQueue());
    return info && info->messagesReady == 1;
  })) << "the broker did not take the request back";

  // Perhaps printed: never run again, and never "OK" either.
  start(daemon, backend, 2);
  EXPECT_EQ(replyTo("try-1"), "NOT OK");
  ASSERT_TRUE(Eventually([&] { return queueSettled(); })) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Outcome unknown of a request on " + printerQueue() +
                              " (message id job-9): it started before the daemon ended; "
                              "answered NOT OK"),
            1u)
      << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("total 99"), 0u) << "the body is never logged";
  // The requester's retry of the job gets the same answer.
  sendTry("job-9", "try-2", "total 99.00\n");
  EXPECT_EQ(replyTo("try-2"), "NOT OK");
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{}) << "printed again after the restart";
  EXPECT_EQ(daemon.CountInLog("Outcome unknown"), 1u);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// The daemon's own end (an enrolled box no longer ends itself on a failed health check: an
// interrupt) waits for the print in hand.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EveryCommandOnce, AnInterruptDuringASlowPrintEndsAfterThePrintAndItsAcknowledgement) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  start(daemon, backend);
  daemon.Control("mode 2 hang");
  send("slow-1", "a long receipt\n");
  ASSERT_TRUE(Eventually([&] { return daemonHoldsARequest(); })) << daemon.Log();
  // Another request waits in the queue: the ending daemon must not take it.
  send("waiting-1", "after the end\n");

  daemon.Interrupt();
  ASSERT_TRUE(daemon.WaitForLog("Close uevent monitoring...")) << daemon.Log();
  EXPECT_FALSE(daemon.WaitExit(1500ms)) << "ended with a print running:\n" << daemon.Log();

  daemon.Control("finish 2");  // the emulator ends with the daemon: look at the paper now
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{Hex("a long receipt\n")});
  EXPECT_EQ(replyTo("slow-1"), "OK");
  EXPECT_EQ(daemon.WaitExit(20s), 0) << daemon.Log();
  // The print was acknowledged; the waiting request is still there for the next run.
  ASSERT_TRUE(Eventually([&] {
    auto info = DescribeQueue(printerQueue());
    return info && info->messagesUnacknowledged == 0 && info->messagesReady == 1;
  }));
}

// A drawer "open" sent while the box is away waits in its durable queue; the broker drops it
// once it is older than its bound, before the daemon sees it: the message's own expiration, or
// the operator's message-ttl policy on the drawer queues.
class StaleDrawerOpen : public BoxFixture {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(StaleDrawerOpen, AnExpiredOpenNeverReachesTheDrawer) {
  allow("06e5:0001\n");
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  daemon.Start({"cash-drawer"});
  ASSERT_TRUE(daemon.WaitForLog("Open queue: ", 30s, 2)) << daemon.Log();
  const std::string queue = std::string(backend.Box()["quorvelUid"]) + "-06e5-0001";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue, 20s)) << daemon.Log();
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();

  // The box is offline: one "open" carries its own expiration, one falls under the policy.
  RequestClient::Request own{queue, "open", std::string("open-own")};
  own.expiration = "1000";
  ASSERT_TRUE(client_->Send(own));
  const std::string policy = UniqueName("drawer-ttl");
  ASSERT_TRUE(RabbitmqCtl({"set_policy", "--apply-to", "queues", policy, "^" + queue + "$",
                           R"({"message-ttl":1000})"}));
  ASSERT_TRUE(client_->Send({queue, "open", std::string("open-policy")}));
  ASSERT_TRUE(Eventually([&] {
    auto info = DescribeQueue(queue);
    return info && info->messagesReady == 0;
  })) << "the broker kept an expired open";
  ASSERT_TRUE(RabbitmqCtl({"clear_policy", policy}));

  daemon.Start({"cash-drawer"});
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue, 30s, 2)) << daemon.Log();
  // A fresh "open" is answered; it is the only one the drawer ever got.
  EXPECT_EQ(call(queue, "open"), "OK");
  EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{"5e4848"});
  auto late = client_->NextReply(1s);
  EXPECT_FALSE(late) << "a reply to an expired open: " << late->body;
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

}  // namespace
}  // namespace quorvel::test
