// quorvelctl allow against the real daemon: a printer whose id the package's udev rules do not
// name is plugged in but not allow-listed; the tool adds it and the running daemon takes it up.

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "allow_support.hpp"
#include "e2e_world.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(AllowEndToEnd, TheRunningDaemonTakesUpAnAddedDeviceAndLetsGoOfARemovedOne) {
  TempDir dir;
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir, backend);
  dir.WriteFile("box/allowed_peripherals.txt", "04b8:0202 receipt printer\n");
  fs::create_directories(dir / "rules");
  const auto udevadm = UdevadmStandIn(dir).string();
  auto allow = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"allow", "--dir", (dir / "box").string(), "--rules-dir",
                               (dir / "rules").string()});
    return RunCtl(dir, args, udevadm);
  };

  daemon.Start({"receipt-printer 0416:5011"});
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();  // "Open queue: <uid>-quorvel"
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string peripheralUid = uid + "-0416-5011";
  std::this_thread::sleep_for(1500ms);  // several polls: the device is on the bus, not allowed
  EXPECT_EQ(daemon.CountInLog("PeripheralUid:" + peripheralUid), 0u) << daemon.Log();

  auto run = allow({"0416:5011"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(
      dir.ReadFile("udevadm.log").find("--attr-match=idVendor=0416 --attr-match=idProduct=5011"),
      std::string::npos);
  ASSERT_TRUE(daemon.WaitForLog("{Event:add QuorvelUid:" + uid + " PeripheralUid:" + peripheralUid))
      << daemon.Log();
  ASSERT_TRUE(Eventually([&] {
    return backend.Peripheral(peripheralUid)["status"] == "AVAILABLE";
  })) << daemon.Log();

  run = allow({"--remove", "0416:5011"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(
      daemon.WaitForLog("{Event:remove QuorvelUid:" + uid + " PeripheralUid:" + peripheralUid))
      << daemon.Log();
  ASSERT_TRUE(Eventually([&] {
    return backend.Peripheral(peripheralUid)["status"] == "UNAVAILABLE";
  })) << daemon.Log();
  EXPECT_EQ(daemon.DaemonPid() > 0, true) << "the daemon kept running throughout";
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
