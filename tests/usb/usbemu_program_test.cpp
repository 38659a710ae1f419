// The usbemu program: a child command against emulated devices, and the control socket.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "usbemu/control.hpp"

namespace quorvel::usbemu {
namespace {

// Paths of the programs, given by CMake.
const std::string kUsbemu = USBEMU_PATH;
const std::string kProbe = USB_PROBE_PATH;

using namespace std::chrono_literals;

// Starts `args` with this process's environment plus `extraEnv` ("NAME=value").
std::unique_ptr<test::Child> spawn(const std::vector<std::string>& args,
                                   const std::vector<std::string>& extraEnv = {}) {
  // The first '=' ends the name, so a value may itself contain '='.
  test::Command command;
  command.argv = args;
  for (const auto& entry : extraEnv) {
    const auto equals = entry.find('=');
    command.env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return std::make_unique<test::Child>(std::move(command));
}

// -1 stands for a child that has not exited within 60 s, which no expected status (0 or 1) can be
// mistaken for.
int wait(test::Child& child) {
  return child.WaitExit(60s).value_or(-1);
}

// The line of `child`'s output that starts with `prefix`, once there is one.
std::string lineStartingWith(const test::Child& child, const std::string& prefix) {
  // The search includes the newline so that it matches only at the start of a line. The very first
  // line has none before it and is checked separately.
  if (!child.WaitForLog("\n" + prefix, 30s) && child.Log().rfind(prefix, 0) != 0) return "";
  // The added newline lets the first line be found like any other; the + 1 then steps over it to
  // the prefix itself.
  const std::string log = "\n" + child.Log();
  const auto at = log.find("\n" + prefix) + 1;
  return log.substr(at, log.find('\n', at) - at);
}

TEST(UsbemuProgram, RunsTheCommandAgainstTheDevicesAndGivesItsStatus) {
  auto ok =
      spawn({kUsbemu, "--plug", "receipt-printer", "--", kProbe, "print", "04b8:0202", "6869"});
  // The emulator exits with the status of the command after "--": 0 here, and 1 below, where the
  // printer asked for is not plugged in.
  EXPECT_EQ(wait(*ok), 0);
  auto missing =
      spawn({kUsbemu, "--plug", "cash-drawer", "--", kProbe, "print", "04b8:0202", "68"});
  EXPECT_EQ(wait(*missing), 1);
}

TEST(UsbemuProgram, ControlSocketPlugsUnplugsAndReportsWhatDevicesReceived) {
  test::TempDir dir;
  auto emu = spawn({kUsbemu, "--control", dir.Path().string(), "--plug", "receipt-printer"});
  const std::string ready = lineStartingWith(*emu, "usbemu: ready ");
  ASSERT_EQ(ready.rfind("usbemu: ready ", 0), 0u) << ready;
  // "usbemu: ready " is 14 characters long; the rest of the line is the directory that a separate
  // process needs in its environment to see the emulated devices.
  const std::string umockdevDir = "UMOCKDEV_DIR=" + ready.substr(14);
  auto probe = [&](const std::string& ids, const std::string& hex) {
    auto c = spawn({kProbe, "print", ids, hex}, {umockdevDir});
    return wait(*c);
  };
  auto send = [&](const std::string& line) {
    auto reply = SendControl(dir.Path(), line);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? *reply : std::string();
  };

  EXPECT_EQ(send("devices"), "ok 2");
  EXPECT_EQ(probe("04b8:0202", "68656c6c6f"), 0);
  EXPECT_EQ(probe("04b8:0202", "1b40"), 0);
  // The reply gives the number of transfers, then each one in hex. Both probes were processes of
  // their own, so the record belongs to the device.
  EXPECT_EQ(send("writes 2"), "ok 2 68656c6c6f 1b40");

  EXPECT_EQ(send("unplug 2"), "ok");
  EXPECT_EQ(send("devices"), "ok");
  EXPECT_EQ(probe("04b8:0202", "00"), 1);
  // The first number is the id for later commands. It is 3: the unplugged 2 is not used again.
  EXPECT_EQ(send("plug receipt-printer"), "ok 3 1 3");
  EXPECT_EQ(probe("04b8:0202", "0a"), 0);
  EXPECT_EQ(send("writes 3"), "ok 1 0a");

  EXPECT_EQ(send("mode 3 stall"), "ok");
  EXPECT_EQ(probe("04b8:0202", "0a"), 1);
  EXPECT_EQ(send("plug cash-drawer 0a5f:0185 class=2"), "ok 4 1 4");
  EXPECT_EQ(send("status 4 80"), "ok");
  EXPECT_EQ(send("answer 4 83 -"), "ok");
  // Asking for the writes of an id that was never given out is answered with none, whereas
  // unplugging a device that is gone is an error.
  EXPECT_EQ(send("writes 9").rfind("ok 0", 0), 0u);
  EXPECT_EQ(send("mode 3 sideways").rfind("error ", 0), 0u);
  EXPECT_EQ(send("unplug 2").rfind("error ", 0), 0u);
  EXPECT_EQ(send("frobnicate").rfind("error ", 0), 0u);

  EXPECT_EQ(send("quit"), "ok");
  EXPECT_EQ(wait(*emu), 0);
}

}  // namespace
}  // namespace quorvel::usbemu
