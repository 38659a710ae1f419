// A box that holds its token and connection string serves its queues without the back end: a
// start during an outage opens the box queue and the known peripherals' queues from what is
// stored, and what needs the back end (registering a new peripheral, status updates) waits and
// catches up once it is healthy. (A box still enrolling ends with 42, as before: e2e_test.cpp.)

#include <string>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

class BackEndOutage : public BoxFixture {
 protected:
  // Health failing and every peripheral operation answering 503 (`down`), or all well again.
  static void outage(const Backend& backend, bool down) {
    backend.Post(std::string("/dev/health?status=") + (down ? "failing" : "ok"));
    for (const char* op :
         {"PostQuorvelsPeripherals", "PutQuorvelsPeripheralsDetails", "GetQuorvelsPeripherals"}) {
      backend.Post(std::string("/dev/fail?operation=") + op +
                   "&status=503&count=" + (down ? "100000" : "0"));
    }
  }
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(BackEndOutage, AStartDuringAnOutageServesFromStoredCredentialsAndCatchesUpAfter) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"receipt-printer"});
  ASSERT_TRUE(daemon.WaitForLog("-04b8-0202\n")) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string printerQueue = uid + "-04b8-0202", drawerQueue = uid + "-06e5-0001";
  // Reported at least once (the supervision cycle and the USB event loop may both report it).
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(printerQueue)["puts"] >= 1; }))
      << backend.Peripheral(printerQueue).dump(2) << daemon.Log();
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();

  outage(backend, true);
  const auto before = backend.State()["requests"];
  // The drawer is new: the back end has never heard of it.
  daemon.Start({"receipt-printer", "cash-drawer"});
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue, 20s, 2)) << daemon.Log();
  EXPECT_EQ(call(uid + "-quorvel", "version"), "v.2.0.0\n");
  EXPECT_EQ(call(printerQueue, "printed in the outage\n"), "OK");
  EXPECT_EQ(daemon.Writes("2").back(), Hex("printed in the outage\n"));
  // Unplugged meanwhile: its "UNAVAILABLE" waits with the rest.
  daemon.Control("unplug 2");
  ASSERT_TRUE(daemon.WaitForLog("{Event:remove")) << daemon.Log();
  std::this_thread::sleep_for(3s);  // several cycles
  EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("unable to connect to Vemo Core"), 1u) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Open queue: " + drawerQueue), 0u) << "served before registered";
  const auto during = backend.State()["requests"];
  for (const char* op :
       {"PostQuorvels", "PostQuorvelsPeripherals", "PutQuorvelsPeripheralsDetails"}) {
    EXPECT_EQ(during.value(op, 0), before.value(op, 0)) << op << " asked during the outage";
  }
  const auto snapshot = nlohmann::json::parse(dir_.ReadFile("box/status.json"));
  EXPECT_EQ(snapshot["backEnd"]["healthy"], false) << snapshot.dump(2);
  EXPECT_EQ(snapshot["backEnd"]["heldUpdates"], 1) << snapshot.dump(2);

  // Healthy again: the held update goes out, the new drawer is registered and served.
  outage(backend, false);
  ASSERT_TRUE(daemon.WaitForLog("Vemo Core is healthy again")) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue)) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("Sending 1 status update held while Vemo Core was unhealthy"));
  ASSERT_TRUE(Eventually([&] {
    return backend.Peripheral(printerQueue)["status"] == "UNAVAILABLE" &&
           backend.Peripheral(drawerQueue)["status"] == "AVAILABLE";
  })) << backend.Box().dump(2)
      << daemon.Log();
  EXPECT_EQ(backend.Peripheral(drawerQueue)["posts"], 1);
  EXPECT_EQ(call(drawerQueue, "status"), "closed");
  EXPECT_EQ(backend.State()["requests"]["PostQuorvels"], 1);
  EXPECT_EQ(Occurrences(conf(), "06e50001"), 1u) << conf();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
