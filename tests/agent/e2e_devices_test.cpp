// The daemon end to end with the USB devices of a shop's bad day: devices it cannot open or
// read, one pulled out while it is being added, a missing allow-list, and two identical printers,
// each beside a printer that keeps printing.

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "notify_socket.hpp"

namespace quorvel::test {
namespace {

class DevicesEndToEnd : public BoxFixture {
 protected:
  nlohmann::json snapshot() {
    return nlohmann::json::parse(dir_.ReadFile("box/status.json"), nullptr, false);
  }
  size_t unusableInSnapshot() {
    const auto status = snapshot();
    if (!status.is_object() || !status.contains("usb")) return 99;
    return status["usb"].value("unusable", nlohmann::json::array()).size();
  }
  // Prints `count` receipts a poll apart; each must be answered "OK".
  void printsKeepComing(const std::string& queue, int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(call(queue, "receipt " + std::to_string(i) + "\n"), "OK");
      std::this_thread::sleep_for(250ms);
    }
  }
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DevicesEndToEnd, DevicesThatCannotBeUsedAreSkippedToldOnceAndServedOnceTheyWork) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202 06e5:0001 0a5f:011c 04b8:0e20");
  NotifySocket systemd(dir_.Path() / "notify");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("NOTIFY_SOCKET", systemd.Path());
  daemon.Start({"receipt-printer", "cash-drawer unopenable", "label-printer strings=stall"});
  const std::string printer = "2", drawer = "3", label = "4";
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string printerQueue = uid + "-04b8-0202";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue)) << daemon.Log();
  const pid_t pid = daemon.DaemonPid();
  ASSERT_TRUE(daemon.WaitForLog("Cannot use the USB device 06e5:0001")) << daemon.Log();
  const size_t libusbLines = daemon.CountInLog("libusb: ");

  printsKeepComing(printerQueue, 8);  // two seconds: eight polls that try both again
  EXPECT_EQ(daemon.Writes(printer).size(), 8u);
  EXPECT_FALSE(daemon.WaitExit(0ms).has_value()) << daemon.Log();
  EXPECT_EQ(daemon.DaemonPid(), pid);
  EXPECT_EQ(daemon.CountInLog("perpheral channel error"), 0u) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Cannot use the USB device 06e5:0001 on bus 1 address 3, trying "
                              "again at every poll: open 06e5:0001: "),
            1u)
      << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Cannot use the USB device 0a5f:011c on bus 1 address 4, trying "
                              "again at every poll: manufacturer of 0a5f:011c: "),
            1u)
      << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("libusb: "), libusbLines)
      << "libusb's lines at the first failure only";
  ASSERT_TRUE(Eventually([&] { return unusableInSnapshot() == 2; })) << snapshot().dump(2);
  std::map<std::string, nlohmann::json> unusable;  // by id; in the order they were met
  nlohmann::json status;
  ASSERT_TRUE(Eventually([&] { return (status = snapshot()).is_object(); }));
  for (const auto& entry : status["usb"]["unusable"])
    unusable[entry.value("id", "")] = entry;
  EXPECT_EQ(unusable["06e5:0001"]["address"], 3);
  EXPECT_EQ(unusable["0a5f:011c"]["address"], 4);
  EXPECT_NE(unusable["0a5f:011c"]["error"].get<std::string>().find("string descriptor"),
            std::string::npos);
  EXPECT_TRUE(systemd.WaitForStatus("serving: box queue + 1 peripheral, 2 USB devices unusable"))
      << ::testing::PrintToString(systemd.Statuses());

  // Pulled out while the daemon adds it: gone, and no fault of anyone's.
  std::istringstream plugged(daemon.Control("plug receipt-printer 04b8:0e20 vanish"));
  std::string vanishing;
  plugged >> vanishing;
  ASSERT_TRUE(Eventually([&] {
    return (" " + daemon.Control("devices") + " ").find(" " + vanishing + " ") == std::string::npos;
  })) << daemon.Log();
  printsKeepComing(printerQueue, 4);
  EXPECT_EQ(daemon.CountInLog("Cannot use the USB device 04b8:0e20"), 0u) << daemon.Log();

  // Mended: announced, registered and served like any other.
  daemon.Control("openable " + drawer + " yes");
  daemon.Control("strings " + label + " normal");
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + uid + "-06e5-0001")) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + uid + "-0a5f-011c")) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("The USB device 06e5:0001 on bus 1 address 3 works now"), 1u);
  EXPECT_EQ(daemon.CountInLog("The USB device 0a5f:011c on bus 1 address 4 works now"), 1u);
  EXPECT_EQ(call(uid + "-06e5-0001", "status"), "closed");
  EXPECT_EQ(call(printerQueue, "after\n"), "OK");
  EXPECT_EQ(backend.Peripheral(uid + "-0a5f-011c")["status"], "AVAILABLE");
  EXPECT_TRUE(systemd.WaitForStatus("serving: box queue + 3 peripherals"))
      << ::testing::PrintToString(systemd.Statuses());
  EXPECT_TRUE(Eventually([&] { return unusableInSnapshot() == 0; })) << snapshot().dump(2);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DevicesEndToEnd, MissingAllowListAllowsNothingAndTheDevicesItLaterNamesAreServed) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);  // no allowed_peripherals.txt
  daemon.Start({"receipt-printer"});
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string printerQueue = uid + "-04b8-0202";
  std::this_thread::sleep_for(1500ms);  // six polls
  EXPECT_FALSE(daemon.WaitExit(0ms).has_value()) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Cannot read the allow-list, no device is allowed until it can be "
                              "read: open allowed_peripherals.txt: "),
            1u)
      << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("perpheral channel error"), 0u) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Open queue: " + printerQueue), 0u);

  allow("04b8:0202\n");
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("can be read again"), 1u) << daemon.Log();
  EXPECT_EQ(call(printerQueue, "allowed\n"), "OK");

  // Deleted again: nothing is allowed, so the printer goes as if unplugged; the daemon stays.
  ASSERT_EQ(::unlink((dir_.Path() / "box/allowed_peripherals.txt").c_str()), 0);
  ASSERT_TRUE(Eventually([&] {
    return backend.Peripheral(printerQueue)["status"] == "UNAVAILABLE";
  })) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Cannot read the allow-list"), 2u) << daemon.Log();
  EXPECT_EQ(call(uid + "-quorvel", "version"), "v.2.0.0\n");
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

// The main loop owns the peripherals' life and pauses between cycles: a USB report wakes it, so a
// peripheral plugged in or removed is served and reported at once, however long the pause.
TEST_F(DevicesEndToEnd, APeripheralPluggedInDuringALongPauseBetweenCyclesIsServedAtOnce) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();

  // Enrolled: the first cycle at once, the next one five minutes later.
  daemon.SetEnv("QUORVEL_TEST_CYCLE_MS", "300000");
  daemon.SetEnv("QUORVEL_TEST_START_SPREAD_MS", "1");
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n", 20s, 2)) << daemon.Log();
  const std::string queue = backend.Box()["quorvelUid"].get<std::string>() + "-04b8-0202";
  const std::string printer = daemon.Plug("receipt-printer");
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue, 30s)) << daemon.Log();
  EXPECT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }, 30s))
      << daemon.Log();
  EXPECT_EQ(call(queue, "at once\n"), "OK");
  daemon.Control("unplug " + printer);
  EXPECT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "UNAVAILABLE"; }, 30s))
      << daemon.Log();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DevicesEndToEnd, UnpluggingOneOfTwoIdenticalPrintersKeepsThePeripheralAvailable) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"receipt-printer", "receipt-printer"});
  const std::string older = "2", newer = "3";
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string queue = backend.Box()["quorvelUid"].get<std::string>() + "-04b8-0202";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue)) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog("{Event:add QuorvelUid:", 20s, 2)) << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }));
  // Both adds' status updates are in (the second may come a while after its record line).
  nlohmann::json before = backend.Peripheral(queue);
  ASSERT_TRUE(Eventually([&] {
    std::this_thread::sleep_for(1s);
    const auto now = backend.Peripheral(queue);
    const bool settled = now["puts"] == before["puts"];
    before = now;
    return settled;
  }));

  daemon.Control("unplug " + newer);
  ASSERT_TRUE(daemon.WaitForLog("{Event:remove QuorvelUid:")) << daemon.Log();  // still logged
  EXPECT_EQ(call(queue, "twin left\n"), "OK");
  EXPECT_EQ(daemon.Writes(older).back(), Hex("twin left\n"));
  std::this_thread::sleep_for(1s);  // four polls and two cycles
  EXPECT_EQ(backend.Peripheral(queue)["status"], "AVAILABLE") << daemon.Log();
  EXPECT_EQ(backend.Peripheral(queue)["puts"], before["puts"]);

  daemon.Control("unplug " + older);
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "UNAVAILABLE"; }))
      << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("{Event:remove QuorvelUid:"), 2u);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

}  // namespace
}  // namespace quorvel::test
