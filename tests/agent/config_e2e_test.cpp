// The configuration files under the real daemon (development back end, private broker, emulated
// USB): a service started without ".env", and a ".env" that goes bad under an enrolled box.

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

class ConfigEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.Path() / "box"); }

  std::string conf() { return dir_.ReadFile("box/quorvel.conf"); }
  int posts(const Backend& backend, const std::string& peripheralUid) {
    const auto record = backend.Peripheral(peripheralUid);
    return record.is_null() ? 0 : record["posts"].get<int>();
  }

  TempDir dir_;
};

// The unit gives the back end's URL in its environment and there is no ".env": the box enrols,
// serves, and after a restart resumes with what it stored.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ConfigEndToEnd, WithoutDotEnvTheServiceEnvironmentIsEnough) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  dir_.WriteFile("box/allowed_peripherals.txt", "04b8:0202\n");
  Daemon daemon(dir_, backend);
  std::filesystem::remove(dir_.Path() / "box" / ".env");
  daemon.SetEnv("QUORVEL_CORE_API_URL", backend.Url());

  daemon.Start({"receipt-printer"});
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string printerQueue = uid + "-04b8-0202";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue)) << daemon.Log();
  EXPECT_NE(conf().find("QUORVEL_TOKEN=" + backend.Box()["quorvelToken"].get<std::string>()),
            std::string::npos)
      << conf();
  EXPECT_EQ(daemon.CountInLog(".env"), 0u) << "a missing .env is no fault:\n" << daemon.Log();

  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();
  daemon.Start({"receipt-printer"});
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue, 20s, 2)) << daemon.Log();
  EXPECT_EQ(backend.State()["requests"]["PostQuorvels"], 1) << "the stored box is used";
  EXPECT_EQ(posts(backend, printerQueue), 1);
  EXPECT_EQ(Occurrences(conf(), "04b80202"), 1u) << conf();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

// A line that does not parse appears in ".env" while the box serves. The read-backs after later
// writes still see "quorvel.conf", so nothing is registered twice; the line is reported by
// number, never shown; and a restart with the URL in the environment resumes the same box.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ConfigEndToEnd, AnUnparsableDotEnvLineDoesNotMakeTheBoxForgetItsState) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  dir_.WriteFile("box/allowed_peripherals.txt", "04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"receipt-printer"});
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string printerQueue = uid + "-04b8-0202", drawerQueue = uid + "-06e5-0001";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue)) << daemon.Log();

  dir_.WriteFile("box/.env", "QUORVEL_CORE_API_URL=" + backend.Url() + "\nleaked-secret-value\n");
  // The drawer's registration writes "quorvel.conf" and reads it back.
  const std::string drawer = daemon.Plug("cash-drawer");
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue)) << daemon.Log();
  ASSERT_TRUE(daemon.WaitForLog(".env: line 2: Can't separate key from value")) << daemon.Log();
  // Unplugged and plugged again: the box knows the drawer is registered.
  daemon.Control("unplug " + drawer);
  ASSERT_TRUE(Eventually([&] {
    return backend.Peripheral(drawerQueue)["status"] == "UNAVAILABLE";
  })) << daemon.Log();
  daemon.Plug("cash-drawer");
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(drawerQueue)["status"] == "AVAILABLE"; }))
      << daemon.Log();
  std::this_thread::sleep_for(2s);  // several cycles and polls
  EXPECT_EQ(posts(backend, printerQueue), 1);
  EXPECT_EQ(posts(backend, drawerQueue), 1);
  EXPECT_EQ(Occurrences(conf(), "04b80202"), 1u) << conf();
  EXPECT_EQ(Occurrences(conf(), "06e50001"), 1u) << conf();
  EXPECT_EQ(daemon.CountInLog("leaked-secret-value"), 0u) << daemon.Log();

  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();
  daemon.SetEnv("QUORVEL_CORE_API_URL", backend.Url());
  daemon.Start({"receipt-printer", "cash-drawer"});
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue, 20s, 2)) << daemon.Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(backend.State()["requests"]["PostQuorvels"], 1);
  EXPECT_EQ(posts(backend, printerQueue), 1);
  EXPECT_EQ(posts(backend, drawerQueue), 1);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

}  // namespace
}  // namespace quorvel::test
