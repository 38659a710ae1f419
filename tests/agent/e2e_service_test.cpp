// The daemon as systemd sees it: a datagram socket owned by the test stands in for systemd's
// notification socket and takes READY, the status lines and the watchdog pings.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "holding_proxy.hpp"
#include "notify_socket.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

// The names of the daemon's threads.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = ReadFile((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

bool hasThread(pid_t pid, const std::string& name) {
  for (const auto& n : threadNames(pid))
    if (n == name) return true;
  return false;
}

// `wanted` appears in `seen` in this order, other lines allowed between.
::testing::AssertionResult inOrder(const std::vector<std::string>& seen,
                                   const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const auto& s : seen)
    if (next < wanted.size() && s == wanted[next]) ++next;
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  std::string text;
  for (const auto& s : seen)
    text += "\n  " + s;
  return ::testing::AssertionFailure() << "missing \"" << wanted[next] << "\" in order in:" << text;
}

class UnderSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() / "box");
    dir_.WriteFile("box/allowed_peripherals.txt", "04b8:0202\n");
  }
  void underNotify(Daemon& daemon, const NotifySocket& socket, const std::string& watchdogUsec) {
    daemon.SetEnv("NOTIFY_SOCKET", socket.Path());
    daemon.SetEnv("WATCHDOG_USEC", watchdogUsec);
  }

  TempDir dir_;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(UnderSystemd, ToldReadyEachStageAndPingedThroughABrokerOutage) {
  HoldingProxy proxy(PortOf(Broker().amqpUrl));
  Backend backend({"--connection-string", proxy.Via(Broker().amqpUrl)});
  NotifySocket systemd(dir_.Path() / "notify");
  Daemon daemon(dir_, backend);
  underNotify(daemon, systemd, "2000000");  // a ping each second
  daemon.Start({"receipt-printer"});

  ASSERT_TRUE(Eventually([&] { return systemd.Count("READY=1") == 1; })) << daemon.Log();
  ASSERT_TRUE(systemd.WaitForStatus("awaiting approval (activation code printed)")) << daemon.Log();
  EXPECT_TRUE(hasThread(daemon.DaemonPid(), "watchdog"));
  const auto box = backend.Box();
  backend.Post("/dev/boxes/" + box["quorvelUid"].get<std::string>() + "/approve");
  const std::string serving = "serving: box queue + 1 peripheral";
  ASSERT_TRUE(systemd.WaitForStatus(serving)) << daemon.Log();

  // The broker goes away: the link's thread keeps coming round, so the pings go on.
  proxy.Refuse(true);
  proxy.Cut();
  ASSERT_TRUE(systemd.WaitForStatus("broker unreachable, retrying")) << daemon.Log();
  const size_t pingsBefore = systemd.Pings();
  EXPECT_TRUE(Eventually([&] { return systemd.Pings() >= pingsBefore + 2; })) << daemon.Log();
  proxy.Refuse(false);
  ASSERT_TRUE(systemd.WaitForStatus(serving, 2)) << daemon.Log();

  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(20s), 0) << daemon.Log();
  const auto messages = systemd.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "STOPPING=1\nSTATUS=stopping");

  const auto statuses = systemd.Statuses();
  EXPECT_TRUE(inOrder(statuses, {"registering box", "awaiting approval (activation code printed)",
                                 "fetching the API token", "connecting to the broker", serving,
                                 "broker unreachable, retrying", serving, "stopping"}));
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i], statuses[i - 1]) << "a status is sent only when it changes";
  }
  // `systemctl status` shows these to anyone on the box.
  const auto stored = backend.Box();
  for (const std::string& secret :
       {stored["activationCode"].get<std::string>(), stored["quorvelToken"].get<std::string>(),
        Broker().password, std::string("amqp://")}) {
    for (const auto& message : messages)
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  EXPECT_GE(systemd.Pings(), 3u);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(UnderSystemd, AWedgedCycleStopsThePingsUntilItMovesAgain) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  NotifySocket systemd(dir_.Path() / "notify");
  Daemon daemon(dir_, backend);
  underNotify(daemon, systemd, "1000000");
  // A step that takes over 3 s counts as stuck (120 s on a box).
  daemon.SetEnv("QUORVEL_TEST_STUCK_MS", "3000");
  daemon.Start();
  ASSERT_TRUE(systemd.WaitForStatus("serving: box queue + 0 peripherals")) << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return systemd.Pings() >= 3; })) << daemon.Log();

  // The next health check gets no answer: the cycle waits in it (well inside the 30 s request
  // bound, so the daemon does not end itself).
  backend.Post("/dev/stall?seconds=25&count=1&operation=GetHealth");
  ASSERT_TRUE(Eventually([&] { return backend.State()["stall"]["waiting"] == 1; })) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog(
      "Watchdog: no longer pinging systemd: the supervision cycle has made no progress for"))
      << daemon.Log();
  const size_t pingsWhileWedged = systemd.Pings();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(systemd.Pings(), pingsWhileWedged) << "pinged while the cycle was stuck";
  ASSERT_EQ(backend.State()["stall"]["waiting"], 1) << "the stall ended early";

  backend.Post("/dev/stall?seconds=0");
  ASSERT_TRUE(daemon.WaitForLog("Watchdog: pinging systemd again")) << daemon.Log();
  EXPECT_TRUE(Eventually([&] { return systemd.Pings() >= pingsWhileWedged + 2; }));
  EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(20s), 0) << daemon.Log();
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(UnderSystemd, WithoutANotifySocketNothingChanges) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  daemon.SetEnv("WATCHDOG_USEC", "1000000");  // without NOTIFY_SOCKET it means nothing
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: ")) << daemon.Log();
  const auto names = threadNames(daemon.DaemonPid());
  EXPECT_FALSE(names.empty());
  EXPECT_FALSE(hasThread(daemon.DaemonPid(), "watchdog"));
  EXPECT_EQ(daemon.CountInLog("Watchdog"), 0u);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(20s), 0) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// A REST outage of the back end (every request hangs to the client's 30 s bound) while the
// broker is fine: an enrolled box goes on printing, tells systemd and the snapshot that the back
// end is unhealthy, logs it once and keeps the watchdog's pings going.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(UnderSystemd, ServesEveryPrintThroughASixtySecondRestOutage) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  NotifySocket systemd(dir_.Path() / "notify");
  Daemon daemon(dir_, backend);
  underNotify(daemon, systemd, "2000000");
  // Above the longest step of a cycle in this outage (a health check to its 30 s bound), below
  // the outage: a cycle that stopped would stop the pings.
  daemon.SetEnv("QUORVEL_TEST_STUCK_MS", "45000");
  daemon.Start({"receipt-printer"});
  const std::string serving = "serving: box queue + 1 peripheral";
  ASSERT_TRUE(systemd.WaitForStatus(serving)) << daemon.Log();
  const std::string printerQueue = backend.Box()["quorvelUid"].get<std::string>() + "-04b8-0202";
  auto client = RequestClient::Connect(Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();

  ASSERT_TRUE(backend.Signal(SIGSTOP));
  const size_t pingsBefore = systemd.Pings();
  std::vector<std::string> printed;
  for (int i = 0; i < 12; ++i) {
    const auto next = std::chrono::steady_clock::now() + 5s;
    const std::string receipt = "receipt " + std::to_string(i) + "\n";
    auto reply = (*client)->Call(printerQueue, receipt, 10s);
    EXPECT_TRUE(reply && reply->body == "OK")
        << receipt << (reply ? reply->body : reply.error().Text()) << "\n"
        << daemon.Log();
    printed.push_back(Hex(receipt));
    std::this_thread::sleep_until(next);
  }
  EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();
  EXPECT_TRUE(systemd.WaitForStatus(serving + ", back end unhealthy")) << daemon.Log();
  const auto snapshot = nlohmann::json::parse(ReadFile(dir_.Path() / "box" / "status.json"));
  EXPECT_EQ(snapshot["backEnd"]["healthy"], false) << snapshot.dump(2);
  EXPECT_EQ(daemon.CountInLog("unable to connect to Vemo Core"), 1u) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Watchdog: no longer pinging"), 0u) << daemon.Log();
  EXPECT_GE(systemd.Pings(), pingsBefore + 20) << daemon.Log();

  ASSERT_TRUE(backend.Signal(SIGCONT));
  ASSERT_TRUE(daemon.WaitForLog("Vemo Core is healthy again", 40s)) << daemon.Log();
  EXPECT_TRUE(systemd.WaitForStatus(serving, 2)) << daemon.Log();
  auto writes = daemon.Writes("2");
  ASSERT_GE(writes.size(), printed.size());
  writes.erase(writes.begin(), writes.end() - static_cast<std::ptrdiff_t>(printed.size()));
  EXPECT_EQ(writes, printed) << "each receipt once, in order";
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(20s), 0) << daemon.Log();
}

// The status line follows a peripheral plugged in or removed as soon as its report is served,
// not at the next cycle (here five minutes away).
TEST_F(UnderSystemd, TheStatusLineFollowsAPlugAndAnUnplugBetweenCycles) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  NotifySocket systemd(dir_.Path() / "notify");
  Daemon daemon(dir_, backend);
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();

  daemon.SetEnv("QUORVEL_TEST_CYCLE_MS", "300000");
  daemon.SetEnv("QUORVEL_TEST_START_SPREAD_MS", "1");
  daemon.SetEnv("NOTIFY_SOCKET", systemd.Path());
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n", 20s, 2)) << daemon.Log();
  const std::string queue = backend.Box()["quorvelUid"].get<std::string>() + "-04b8-0202";
  const std::string printer = daemon.Plug("receipt-printer");
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue)) << daemon.Log();
  EXPECT_TRUE(systemd.WaitForStatus("serving: box queue + 1 peripheral")) << daemon.Log();
  daemon.Control("unplug " + printer);
  EXPECT_TRUE(systemd.WaitForStatus("serving: box queue + 0 peripherals")) << daemon.Log();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
