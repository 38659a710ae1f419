// The daemon as a good citizen of a broker that keeps refusing it: after a loss it dials again
// after one to two repair intervals, then in windows that double with each refusal up to twelve
// intervals, and starts over once a dial succeeded. Counted at a relay in front of the broker.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "holding_proxy.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The connections made after `since`.
std::vector<Clock::time_point> after(const HoldingProxy& proxy, Clock::time_point since) {
  std::vector<Clock::time_point> made;
  for (const auto at : proxy.Connections()) {
    if (at > since) made.push_back(at);
  }
  return made;
}

ms between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<ms>(to - from);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Redial, AgainstARefusingBrokerTheDaemonBacksOffAndStartsOverAfterASuccess) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "box");
  HoldingProxy proxy(PortOf(Broker().amqpUrl));
  Backend backend({"--connection-string", proxy.Via(Broker().amqpUrl), "--auto-approve"});
  Daemon daemon(dir, backend);
  // Windows of 1-2 s, 2-4 s, 4-8 s, then 6-12 s for good.
  daemon.SetEnv("QUORVEL_TEST_REPAIR_MS", "1000");
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: ", 30s)) << daemon.Log();
  const std::string boxQueue = backend.Box()["quorvelUid"].get<std::string>() + "-quorvel";
  const auto served = [&] {
    auto info = DescribeQueue(boxQueue);
    return info && info->consumers == 1;
  };
  ASSERT_TRUE(Eventually(served)) << daemon.Log();

  // The broker goes away and refuses every connection: five dials are watched.
  proxy.Refuse(true);
  const auto lost = Clock::now();
  proxy.Cut();
  ASSERT_TRUE(Eventually([&] { return after(proxy, lost).size() >= 5; }, 120s))
      << after(proxy, lost).size() << " dials\n"
      << daemon.Log();
  const auto dials = after(proxy, lost);
  // Each pause at least the lower end of its window (a loaded machine only makes it longer),
  // and not far above its upper end. A fixed 1 s beat would have dialled about 25 times by now.
  const ms lower[] = {1000ms, 2000ms, 4000ms, 6000ms, 6000ms};
  const ms upper[] = {2000ms, 4000ms, 8000ms, 12000ms, 12000ms};
  const ms slack = 5000ms;
  auto previous = lost;
  for (std::size_t i = 0; i < 5; ++i) {
    const ms pause = between(previous, dials[i]);
    // The relay notes the loss a moment before the daemon sees it.
    EXPECT_GE(pause, lower[i] - 100ms) << "pause " << i;
    EXPECT_LT(pause, upper[i] + slack) << "pause " << i;
    previous = dials[i];
  }

  // The broker is back: the next dial succeeds and the box queue is served again.
  proxy.Refuse(false);
  ASSERT_TRUE(Eventually(served, 12s + slack + 20s)) << daemon.Log();

  // A second loss starts at the first window again, not at the 6-12 s it had reached.
  proxy.Refuse(true);
  const auto lostAgain = Clock::now();
  proxy.Cut();
  ASSERT_TRUE(Eventually([&] { return !after(proxy, lostAgain).empty(); }, 60s)) << daemon.Log();
  const ms first = between(lostAgain, after(proxy, lostAgain).front());
  EXPECT_GE(first, 1000ms - 100ms);
  EXPECT_LT(first, 6000ms) << "the back-off was not reset by the successful dial";

  proxy.Refuse(false);
  ASSERT_TRUE(Eventually(served, 60s)) << daemon.Log();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
