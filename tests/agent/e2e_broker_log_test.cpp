// What a technician reads in the log when the broker connection goes and comes back: one
// record for the loss with its cause, one for a redial that keeps failing (again only when its
// cause changes), one for the return, and never a secret.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "holding_proxy.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BrokerLog, LossAndReturnAreLoggedOnceEachWithTheirCause) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "box");
  HoldingProxy proxy(PortOf(Broker().amqpUrl));
  const std::string viaProxy = proxy.Via(Broker().amqpUrl);
  Backend backend({"--connection-string", viaProxy, "--auto-approve"});
  Daemon daemon(dir, backend);
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: ", 30s)) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const auto served = [&] {
    auto info = DescribeQueue(uid + "-quorvel");
    return info && info->consumers == 1;
  };
  ASSERT_TRUE(Eventually(served)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Message queue connection lost"), 0u) << daemon.Log();

  // Closed by an operator at the broker: its reply text is the cause.
  auto closed = CloseConnectionsNamed("quorvel " + uid);
  ASSERT_TRUE(closed) << closed.error().Text();
  ASSERT_EQ(*closed, 1);
  ASSERT_TRUE(daemon.WaitForLog(
      "Message queue connection lost: the broker closed the connection: CONNECTION_FORCED"))
      << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Message queue connection back", 30s)) << daemon.Log();
  ASSERT_TRUE(Eventually(served)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Message queue connection lost"), 1u) << daemon.Log();

  // The broker gone and refusing: the loss once, then the refusal once however many redials
  // it takes, then the return.
  proxy.Refuse(true);
  const auto lost = Clock::now();
  proxy.Cut();
  ASSERT_TRUE(daemon.WaitForLog("Message queue connection lost", 20s, 2)) << daemon.Log();
  ASSERT_TRUE(Eventually(
      [&] {
        std::size_t dials = 0;
        for (const auto at : proxy.Connections())
          dials += at > lost;
        return dials >= 4;
      },
      60s))
      << daemon.Log();
  // A refused dial breaks off in one of two places (the socket closed before or during the
  // login): each cause once, not each dial.
  EXPECT_GE(daemon.CountInLog("Message queue still unreachable: "), 1u) << daemon.Log();
  EXPECT_LE(daemon.CountInLog("Message queue still unreachable: "), 2u) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Message queue connection back"), 1u) << daemon.Log();
  proxy.Refuse(false);
  ASSERT_TRUE(daemon.WaitForLog("Message queue connection back", 60s, 2)) << daemon.Log();
  ASSERT_TRUE(Eventually(served)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Message queue connection lost"), 2u) << daemon.Log();

  const std::string log = daemon.Log();
  EXPECT_EQ(log.find(Broker().password), std::string::npos) << log;
  EXPECT_EQ(log.find(viaProxy), std::string::npos) << log;
  EXPECT_EQ(log.find(backend.Box()["quorvelToken"].get<std::string>()), std::string::npos);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
