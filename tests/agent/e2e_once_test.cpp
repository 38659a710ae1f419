// Every command runs once, through the daemon's own ends: a request the broker delivers again
// after the daemon ended is answered from the daemon's reply memory (in its working directory)
// when it is the very request that was handled, and runs when it only shares a correlation id;
// the daemon's own exits let a running print finish and be acknowledged first.

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "e2e_fixture.hpp"
#include "holding_proxy.hpp"

namespace quorvel::test {
namespace {

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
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

  std::string uid_;
};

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

TEST_F(EveryCommandOnce, APrintKilledBeforeItsAcknowledgementIsAnsweredFromMemoryAfterARestart) {
  HoldingProxy proxy(portOf(Broker().amqpUrl));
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

// The daemon's own end (an enrolled box no longer ends itself on a failed health check: an
// interrupt) waits for the print in hand.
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

}  // namespace
}  // namespace quorvel::test
