// The daemon end to end: a real process against the development back end, the private broker
// and emulated USB devices.

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

class EndToEnd : public BoxFixture {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EndToEnd, EnrolsPrintsTheCodeOnceAndServesEveryQueue) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  allow("04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"receipt-printer", "cash-drawer"});
  const std::string printer = "2", drawer = "3";  // device numbers in plugging order

  ASSERT_TRUE(daemon.WaitForLog("authorization_pending")) << daemon.Log();
  const auto box = backend.Box();
  const std::string uid = box["quorvelUid"], code = box["activationCode"];
  EXPECT_NE(conf().find("QUORVEL_QUORVEL_ID=" + uid + "\n"), std::string::npos);

  const std::vector<std::string> printout{"1b40",   "1b6405", "1d2110",  Hex("Aktiveringskode"),
                                          "1b6401", "1d2130", Hex(code), "1b6401",
                                          "1b6408", "0a1b69", "1d2100"};
  ASSERT_TRUE(Eventually([&] { return daemon.Writes(printer).size() >= printout.size(); }))
      << daemon.Log();
  EXPECT_EQ(daemon.Writes(printer), printout);

  backend.Post("/dev/boxes/" + uid + "/approve");
  const std::string printerQueue = uid + "-04b8-0202", drawerQueue = uid + "-06e5-0001";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue)) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue)) << daemon.Log();

  const std::string stored = conf();
  EXPECT_NE(stored.find("QUORVEL_TOKEN=" + backend.Box()["quorvelToken"].get<std::string>()),
            std::string::npos);
  EXPECT_NE(stored.find("QUORVEL_CONNECTION_STRING=" + Broker().amqpUrl + "\n"), std::string::npos);
  EXPECT_EQ(Occurrences(stored, "04b80202"), 1u) << stored;
  EXPECT_EQ(Occurrences(stored, "06e50001"), 1u) << stored;

  EXPECT_EQ(call(uid + "-quorvel", "version"), "v.2.0.0\n");
  EXPECT_EQ(call(uid + "-quorvel", "Version"), "unknown action");
  EXPECT_EQ(call(printerQueue, "hello\n"), "OK");
  auto writes = daemon.Writes(printer);
  ASSERT_EQ(writes.size(), printout.size() + 1) << "the code is printed once per run";
  EXPECT_EQ(writes.back(), Hex("hello\n"));

  EXPECT_EQ(call(drawerQueue, "open"), "OK");
  EXPECT_EQ(daemon.Writes(drawer), std::vector<std::string>{"5e4848"});
  EXPECT_EQ(call(drawerQueue, "status"), "closed");
  daemon.Control("status " + drawer + " 80");
  EXPECT_EQ(call(drawerQueue, "status"), "open");

  for (const auto& queue : {printerQueue, drawerQueue}) {
    const auto record = backend.Peripheral(queue);
    ASSERT_FALSE(record.is_null()) << queue;
    EXPECT_EQ(record["posts"], 1) << queue;
    EXPECT_EQ(record["status"], "AVAILABLE") << queue;
  }
  EXPECT_EQ(backend.Peripheral(printerQueue)["type"], "RECEIPT_PRINTER");
  EXPECT_EQ(backend.Peripheral(drawerQueue)["name"], "APG Cash Drawer - USB Cash Drawer");

  // Unplugged: reported unavailable; its queue answers, empty.
  daemon.Control("unplug " + printer);
  ASSERT_TRUE(Eventually([&] {
    return backend.Peripheral(printerQueue)["status"] == "UNAVAILABLE";
  })) << daemon.Log();
  EXPECT_EQ(call(printerQueue, "lost"), "");

  // Plugged in again: available again, and the same queue reaches the new device.
  const std::string again = daemon.Plug("receipt-printer");
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(printerQueue)["status"] == "AVAILABLE"; }))
      << daemon.Log();
  EXPECT_EQ(call(printerQueue, "again"), "OK");
  EXPECT_EQ(daemon.Writes(again), std::vector<std::string>{Hex("again")});

  // A second identical printer gets its own record; the queue then prints on the newer one.
  const std::string twin = daemon.Plug("receipt-printer");
  // add, remove, add again, then the twin's add
  ASSERT_TRUE(daemon.WaitForLog("PeripheralUid:" + printerQueue, 20s, 4)) << daemon.Log();
  EXPECT_EQ(call(printerQueue, "twin"), "OK");
  EXPECT_EQ(daemon.Writes(twin), std::vector<std::string>{Hex("twin")});
  EXPECT_EQ(backend.Peripheral(printerQueue)["posts"], 1);
  EXPECT_EQ(daemon.CountInLog("Open queue: " + printerQueue), 1u) << "one server per queue";
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EndToEnd, RegistersEachPeripheralOnceKeepsResettingAndResumesAfterARestart) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202 06e5:0001");
  Daemon daemon(dir_, backend);
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();  // "Open queue: <uid>-quorvel"
  const auto box = backend.Box();
  const std::string uid = box["quorvelUid"], token = box["quorvelToken"];

  // With nothing attached, every peripheral the back end knows is set unavailable, once: the
  // back end's list tells the box what it holds, and what already is the truth is not sent
  // again.
  httplib::Client http(backend.Url().substr(0, backend.Url().size() - 1));
  auto made = http.Post(
      "/quorvels/" + uid + "/peripherals", {{"Authorization", "Bearer " + token}},
      R"({"identifier":"old","peripheralUid":"old","status":"AVAILABLE","type":"CASH_DRAWER"})",
      "application/json");
  ASSERT_TRUE(made && made->status == 200);
  ASSERT_TRUE(Eventually([&] {
    auto old = backend.Peripheral("old");
    return old["status"] == "UNAVAILABLE" && old["puts"].get<int>() >= 1;
  })) << daemon.Log();
  std::this_thread::sleep_for(1500ms);  // several cycles and lists
  EXPECT_EQ(backend.Peripheral("old")["puts"], 1);

  // Two devices plugged within one poll while the box serves: one registration each.
  daemon.Plug("receipt-printer");
  daemon.Plug("cash-drawer");
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + uid + "-04b8-0202")) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + uid + "-06e5-0001")) << daemon.Log();
  std::this_thread::sleep_for(1500ms);  // a few more cycles
  for (const auto& key : {"04b80202", "06e50001"})
    EXPECT_EQ(Occurrences(conf(), key), 1u) << conf();
  EXPECT_EQ(backend.Peripheral(uid + "-04b8-0202")["posts"], 1);
  EXPECT_EQ(backend.Peripheral(uid + "-06e5-0001")["posts"], 1);
  const int putsWhileAttached = backend.Peripheral("old")["puts"];
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(backend.Peripheral("old")["puts"], putsWhileAttached) << "no reset while attached";

  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
  EXPECT_TRUE(daemon.WaitForLog("Close uevent monitoring...", 1s));

  // Restarted: the stored box is used, nothing is created anew.
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + uid + "-quorvel", 20s, 2)) << daemon.Log();
  EXPECT_EQ(call(uid + "-quorvel", "version"), "v.2.0.0\n");
  EXPECT_EQ(backend.State()["requests"]["PostQuorvels"], 1);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

// Before the box holds its token nothing is served that a restart could cost (an enrolled box
// serves through an outage: e2e_outage_test.cpp).
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(EndToEnd, FailingHealthCheckEndsABoxStillEnrollingWith42) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  allow("");
  Daemon daemon(dir_, backend);
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending")) << daemon.Log();
  backend.Post("/dev/health?status=failing");
  EXPECT_EQ(daemon.WaitExit(15s), 42) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("unable to connect to Vemo Core"), 1u) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
