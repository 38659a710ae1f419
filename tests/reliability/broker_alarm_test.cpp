// The daemon while the broker is short of memory: the broker stops reading from every
// connection that publishes. Health checks and USB events go on meanwhile, a request published
// in the alarm is answered once it ends, and the box serves again without a restart.
// This test runs on a broker of its own (tests/support/broker/with-own-broker.sh): the alarm
// would stall every other test on a shared one.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "e2e_world.hpp"
#include "reliability_support.hpp"
#include "support/broker/test_broker.hpp"
#include "support/log_capture.hpp"

namespace quorvel::test {
namespace {

constexpr auto kAlarm = 25s;

int healthChecks(const Backend& backend) {
  const auto state = backend.State();
  return state["requests"].value("GetHealth", 0);
}

// Raises the memory alarm; lowers it again when it goes, whatever happened in between.
class MemoryAlarm {
 public:
  MemoryAlarm() {
    auto set = RabbitmqCtl({"set_vm_memory_high_watermark", "0.0000001"});
    EXPECT_TRUE(set) << set.error().Text();
  }
  ~MemoryAlarm() { Clear(); }
  void Clear() {
    if (cleared_) return;
    cleared_ = true;
    // The limit the test broker starts with.
    auto reset = RabbitmqCtl({"set_vm_memory_high_watermark", "absolute", "1GB"});
    EXPECT_TRUE(reset) << reset.error().Text();
  }

 private:
  bool cleared_ = false;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BrokerAlarm, HealthChecksAndDeviceEventsGoOnAndServiceResumesByItself) {
  TempDir dir;
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir, backend);
  // The print held in the hung printer below must outlast raising the alarm, whose rabbitmqctl
  // calls take tens of seconds on a loaded machine: only the unplug may end it.
  daemon.SetEnv("QUORVEL_TEST_WRITE_TIMEOUT_MS", "300000");
  dir.WriteFile("box/allowed_peripherals.txt", "04b8:0202 06e5:0001");
  daemon.Start({"receipt-printer"});
  const std::string printer = "2";  // the first device number
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n", 60s)) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string printerQueue = uid + "-04b8-0202", drawerQueue = uid + "-06e5-0001";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue, 60s)) << daemon.Log();
  {
    auto client = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(client) << client.error().Text();
    auto reply = (*client)->Call(printerQueue, "before", 20s);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, "OK");
  }

  // A print that hangs in the printer when the alarm starts: when it ends (the printer is
  // unplugged), its reply is the daemon's first publish in the alarm, and the broker blocks the
  // daemon's connection there. (Requests published in the alarm wait at the broker.)
  daemon.Control("mode " + printer + " hang");
  std::unique_ptr<RequestClient> during, waiting;  // closed after the alarm: they are blocked
  {
    auto connected = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(connected) << connected.error().Text();
    during = std::move(*connected);
  }
  ASSERT_TRUE(during->Send({printerQueue, "during", "during-1", true}));
  ASSERT_TRUE(Eventually(
      [&] {
        auto queue = DescribeQueue(printerQueue);
        return queue && queue->messagesUnacknowledged == 1;
      },
      20s));
  MemoryAlarm alarm;
  ASSERT_TRUE(Eventually(
      [] {
        auto alarms = RabbitmqCtl({"eval", "rabbit_alarm:get_alarms()."});
        return alarms && alarms->find("memory") != std::string::npos;
      },
      20s));
  daemon.Control("unplug " + printer);
  ASSERT_TRUE(daemon.WaitForLog("Message queue blocked the connection: low on memory", 20s))
      << daemon.Log();
  const auto blockedAt = std::chrono::steady_clock::now();

  // Published in the alarm: the broker takes it in once the alarm ends.
  {
    auto connected = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(connected) << connected.error().Text();
    waiting = std::move(*connected);
  }
  ASSERT_TRUE(waiting->Send({uid + "-quorvel", "version", "held-1", true}));

  // Health checks and USB events go on while the broker is blocked.
  const int healthBefore = healthChecks(backend);
  EXPECT_TRUE(daemon.WaitForLog("Event:remove", 20s)) << daemon.Log();
  daemon.Plug("cash-drawer");
  const std::string printerAgain = daemon.Plug("receipt-printer");
  EXPECT_TRUE(daemon.WaitForLog("VendorId:06e5", 20s)) << "no USB event during the alarm\n"
                                                       << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("Event:add", 20s, 3)) << daemon.Log();
  std::this_thread::sleep_until(blockedAt + kAlarm / 2);
  const int healthMiddle = healthChecks(backend);
  EXPECT_GE(healthMiddle - healthBefore, 3) << "health checks stopped during the alarm";
  std::this_thread::sleep_until(blockedAt + kAlarm);
  EXPECT_GE(healthChecks(backend) - healthMiddle, 3) << "health checks stopped during the alarm";
  EXPECT_EQ(daemon.CountInLog("Open queue: " + drawerQueue), 0u) << "served while blocked?\n"
                                                                 << daemon.Log();

  alarm.Clear();
  // Service resumes by itself: the waiting request is answered, the drawer gets its server.
  auto held = waiting->NextReply(30s);
  ASSERT_TRUE(held) << held.error().Text() << "\n" << daemon.Log();
  EXPECT_EQ(held->body, "v.2.0.0\n");
  EXPECT_EQ(held->correlationId, "held-1");
  EXPECT_TRUE(daemon.WaitForLog("Message queue unblocked the connection", 20s)) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue, 30s)) << daemon.Log();
  auto client = RequestClient::Connect(Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();
  auto after = (*client)->Call(printerQueue, "after", 20s);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "OK");
  auto drawer = (*client)->Call(drawerQueue, "status", 20s);
  ASSERT_TRUE(drawer) << drawer.error().Text();
  EXPECT_EQ(drawer->body, "closed");

  EXPECT_EQ(daemon.Writes(printerAgain), std::vector<std::string>{"6166746572"}) << "\"after\"";
  EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();
  EXPECT_EQ(SanitizerReports(daemon.Log()), "");
}

// A handler that waits at a gate until the test opens it.
class Gate {
 public:
  ActionFn Handler() {
    return [this](const std::string& request) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      return ActionResult{"re:" + request, std::nullopt};
    };
  }
  bool WaitEntered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ > 0; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// At the link: while blocked, calls that need the broker fail at once, a reply made meanwhile
// waits in the link and goes out after the alarm, and serving goes on without a new connection.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BrokerAlarm, TheLinkFailsCallsAtOnceAndHoldsRepliesUntilTheUnblock) {
  const std::string name = UniqueName("quorvel-alarm");
  broker::DialOptions options;
  options.connectionName = name;
  options.repairDelay = 200ms;
  Gate first, second;  // outlive the connection, whose servers call them
  auto connection = broker::Connection::Dial(Broker().amqpUrl, options);
  ASSERT_TRUE(connection) << connection.error().Text();
  const std::string queueA = UniqueName("alarm-a"), queueB = UniqueName("alarm-b");
  ASSERT_TRUE((*connection)->Serve(queueA, first.Handler()));
  ASSERT_TRUE((*connection)->Serve(queueB, second.Handler()));
  const auto ids = ConnectionsNamed(name);
  ASSERT_TRUE(ids && ids->size() == 1);
  std::vector<std::shared_ptr<broker::Channel>> probes;
  for (int i = 0; i < 4; ++i) {
    auto probe = (*connection)->Channel();
    ASSERT_TRUE(probe) << probe.error().Text();
    probes.push_back(std::move(*probe));
  }
  LogCapture log;

  std::unique_ptr<RequestClient> clientA, clientB;  // closed after the alarm
  for (auto* client : {&clientA, &clientB}) {
    auto connected = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(connected) << connected.error().Text();
    *client = std::move(*connected);
  }
  ASSERT_TRUE(clientA->Send({queueA, "a", "a-1", true}));
  ASSERT_TRUE(clientB->Send({queueB, "b", "b-1", true}));
  ASSERT_TRUE(first.WaitEntered(20s));
  ASSERT_TRUE(second.WaitEntered(20s));
  {
    MemoryAlarm alarm;
    ASSERT_TRUE(Eventually(
        [] {
          auto alarms = RabbitmqCtl({"eval", "rabbit_alarm:get_alarms()."});
          return alarms && alarms->find("memory") != std::string::npos;
        },
        20s));
    // Calls go on while the reply goes out: one sent after the publish, before the broker's
    // notice came, is never read by the broker until the alarm ends. It must fail at once, not
    // hold the link's thread or cost the connection.
    // Several callers keep the link busy, so that some call goes out in the same turn as the
    // reply.
    std::atomic<bool> blocked{false};
    std::vector<std::chrono::steady_clock::duration> longest(probes.size());
    std::vector<std::thread> probers;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      probers.emplace_back([&, i] {
        for (int afterBlock = 0; afterBlock < 20;) {
          const auto start = std::chrono::steady_clock::now();
          (void)probes[i]->HasConsumer(queueA);
          longest[i] = std::max(longest[i], std::chrono::steady_clock::now() - start);
          if (blocked.load()) ++afterBlock;
        }
      });
    }
    first.Open();  // its reply is the connection's first publish in the alarm
    const bool wasBlocked =
        Eventually([&] { return log.Contains("Message queue blocked the connection"); });
    blocked.store(true);
    for (auto& prober : probers)
      prober.join();
    ASSERT_TRUE(wasBlocked);
    EXPECT_LT(*std::max_element(longest.begin(), longest.end()), 5s)
        << "a call in flight at the block waited for the broker";
    second.Open();  // its reply waits in the link

    const auto started = std::chrono::steady_clock::now();
    auto channel = (*connection)->Channel();
    ASSERT_FALSE(channel);
    EXPECT_NE(channel.error().Text().find("blocks the connection"), std::string::npos)
        << channel.error().Text();
    const auto serve = (*connection)->Serve(UniqueName("alarm-c"), first.Handler());
    EXPECT_FALSE(serve);
    // Well below the 10 s a call may wait: nothing waited for the broker.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "calls waited on the broker";
    EXPECT_TRUE(log.Contains("Failed to open a channel: the broker blocks the connection"));
    auto early = clientB->NextReply(2s);
    EXPECT_FALSE(early) << "a reply went out during the alarm";
  }
  auto replyA = clientA->NextReply(30s);
  ASSERT_TRUE(replyA) << replyA.error().Text();
  EXPECT_EQ(replyA->body, "re:a");
  auto replyB = clientB->NextReply(30s);
  ASSERT_TRUE(replyB) << replyB.error().Text();
  EXPECT_EQ(replyB->body, "re:b");
  EXPECT_EQ(replyB->correlationId, "b-1");
  EXPECT_TRUE(Eventually([&] { return log.Contains("Message queue unblocked the connection"); }));
  auto after = clientA->Call(queueA, "again", 20s);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "re:again");
  for (auto& probe : probes) {
    EXPECT_TRUE(Eventually([&] { return probe->HasConsumer(queueA); }, 20s))
        << "a channel given up in the alarm was not repaired";
  }
  EXPECT_EQ(ConnectionsNamed(name).value_or(std::vector<std::string>{}), *ids);
}

}  // namespace
}  // namespace quorvel::test
