// `quorvelctl doctor` against the real daemon at each stage (emulated devices, the development
// back end, the private broker), and the status snapshot it reads: what it holds, what it never
// holds, who may read it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "holding_proxy.hpp"
#include "secrets.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {
namespace {

struct DoctorRun {
  int status = -1;
  nlohmann::json report;
  std::string text;

  // The verdict of the line named `check`, or "" when there is none.
  std::string Verdict(const std::string& check) const {
    if (!report.is_object()) return "";
    for (const auto& line : report["checks"]) {
      if (line["check"] == check) return line["verdict"];
    }
    return "";
  }
  std::string Detail(const std::string& check) const {
    if (!report.is_object()) return "";
    for (const auto& line : report["checks"]) {
      if (line["check"] == check) return line["detail"];
    }
    return "";
  }
};

std::string envValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : value;
}

// quorvelctl doctor --json on `box`, seeing the emulated bus of `emulatorEnv` ("UMOCKDEV_DIR=..";
// empty: the machine's own bus).
DoctorRun doctor(const TempDir& dir, const std::string& box, const std::string& emulatorEnv) {
  static int serial = 0;
  const std::string out = (dir.Path() / ("doctor" + std::to_string(++serial) + ".out")).string();
  std::map<std::string, std::string> env;
  if (!emulatorEnv.empty()) {
    env["LD_PRELOAD"] = "libumockdev-preload.so.0";
    env["UMOCKDEV_DIR"] = emulatorEnv.substr(emulatorEnv.find('=') + 1);
    if (envValue("ASAN_OPTIONS").empty()) env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  }
  env["QUORVEL_CORE_API_URL"] = "";
  Command command;
  command.argv = {QUORVELCTL_BINARY, "doctor", "--json", "--dir", box, "--runtime-dir", box};
  command.env = std::move(env);
  command.log = out;
  Child doctor(std::move(command));
  DoctorRun result;
  result.status = doctor.WaitExit(60s).value_or(-1);
  EXPECT_NE(result.status, -1) << "quorvelctl doctor still running after 60 s";
  result.text = ReadFile(out);
  result.report = nlohmann::json::parse(result.text, nullptr, false);
  return result;
}

class DoctorEndToEnd : public ::testing::Test {
 protected:
  std::string box() const { return (dir_.Path() / "box").string(); }
  std::string snapshot() const { return ReadFile(box() + "/status.json"); }

  TempDir dir_;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DoctorEndToEnd, TellsEachStageAndTheSnapshotKeepsNoSecret) {
  // The broker through a relay the test can take away.
  auto relay = std::make_unique<HoldingProxy>(PortOf(Broker().amqpUrl));
  const std::string viaRelay = relay->Via(Broker().amqpUrl);
  Backend backend({"--connection-string", viaRelay});
  Daemon daemon(dir_, backend);
  dir_.WriteFile("box/allowed_peripherals.txt", "04b8:0202\n");
  daemon.Start({"receipt-printer"});

  // Awaiting approval, the code printed.
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending")) << daemon.Log();
  DoctorRun enrolling;
  ASSERT_TRUE(Eventually([&] {
    enrolling = doctor(dir_, box(), daemon.EmulatorEnv());
    return enrolling.Detail("enrolment").find("was printed") != std::string::npos;
  })) << enrolling.text
      << daemon.Log();
  EXPECT_EQ(enrolling.status, 1) << enrolling.text;
  EXPECT_EQ(enrolling.Verdict("enrolment"), "warning");
  EXPECT_EQ(enrolling.Verdict("daemon"), "ok") << enrolling.text;
  EXPECT_EQ(enrolling.Verdict("back end"), "ok") << enrolling.text;
  EXPECT_EQ(enrolling.Verdict("configuration"), "ok") << enrolling.text;
  EXPECT_EQ(enrolling.Verdict("device 04b8:0202"), "ok") << enrolling.text;
  EXPECT_EQ(enrolling.Verdict("usb"), "ok") << enrolling.text;

  // Serving, after a print.
  const auto box = backend.Box();
  const std::string uid = box["quorvelUid"], code = box["activationCode"];
  backend.Post("/dev/boxes/" + uid + "/approve");
  const std::string printerQueue = uid + "-04b8-0202";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue)) << daemon.Log();
  auto client = RequestClient::Connect(Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();
  auto reply = (*client)->Call(printerQueue, "hello\n", 10s);
  ASSERT_TRUE(reply && reply->body == "OK");
  DoctorRun serving;
  ASSERT_TRUE(Eventually([&] {
    serving = doctor(dir_, this->box(), daemon.EmulatorEnv());
    return serving.status == 0 &&
           serving.Detail("device 04b8:0202").find("print 6 bytes") != std::string::npos;
  })) << serving.text
      << daemon.Log();
  EXPECT_NE(serving.Detail("broker").find("serving 2 queues"), std::string::npos) << serving.text;
  EXPECT_NE(serving.Detail("enrolment").find(uid), std::string::npos) << serving.text;

  const nlohmann::json status = nlohmann::json::parse(snapshot());
  EXPECT_EQ(status["enrolment"]["stage"], "enrolled");
  EXPECT_EQ(status["backEnd"]["url"], backend.Url());
  EXPECT_EQ(status["peripherals"][0]["lastResult"], "OK");
  struct stat info {};
  ASSERT_EQ(::stat((this->box() + "/status.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // The broker gone: the daemon keeps trying, the doctor says so.
  relay.reset();
  DoctorRun brokerGone;
  ASSERT_TRUE(Eventually([&] {
    brokerGone = doctor(dir_, this->box(), daemon.EmulatorEnv());
    return brokerGone.Verdict("broker") == "problem";
  })) << brokerGone.text
      << daemon.Log();
  EXPECT_EQ(brokerGone.status, 2);
  EXPECT_EQ(brokerGone.Verdict("daemon"), "ok") << brokerGone.text;

  // Never a secret, at any stage: the code, the token, the broker's URL or password.
  const auto secrets = BoxSecrets(backend, {viaRelay});
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), code), secrets.end());
  for (const std::string& text : {snapshot(), enrolling.text, serving.text, brokerGone.text}) {
    EXPECT_TRUE(HoldsNoSecret(text, secrets));
  }

  // The back end unhealthy: the enrolled box goes on serving, and the doctor says what is wrong.
  backend.Post("/dev/health?status=failing");
  DoctorRun unhealthy;
  ASSERT_TRUE(Eventually([&] {
    unhealthy = doctor(dir_, this->box(), daemon.EmulatorEnv());
    return unhealthy.Verdict("back end") == "problem";
  })) << unhealthy.text
      << daemon.Log();
  EXPECT_EQ(unhealthy.status, 2) << unhealthy.text;
  EXPECT_EQ(unhealthy.Verdict("daemon"), "ok") << unhealthy.text;
  EXPECT_NE(unhealthy.Detail("back end").find("unhealthy"), std::string::npos) << unhealthy.text;
  EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();

  // Its end: the last snapshot tells a technician that the daemon is gone.
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(20s), 0) << daemon.Log();
  const DoctorRun ended = doctor(dir_, this->box(), "");
  EXPECT_EQ(ended.Verdict("daemon"), "problem") << ended.text;
  EXPECT_NE(ended.Detail("daemon").find("is gone"), std::string::npos) << ended.text;
}

// The common failure: a device on the allow-list whose node the daemon's user may not open (no
// udev rule for it). The emulator runs on its own here, so that the bus outlives the daemon.
TEST_F(DoctorEndToEnd, NamesAnAllowListedDeviceWhoseNodeTheDaemonCannotOpen) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  std::filesystem::create_directories(box());
  dir_.WriteFile("box/allowed_peripherals.txt", "06e5:0001\n");
  dir_.WriteFile("box/.env", "QUORVEL_CORE_API_URL=" + backend.Url() + "\n");
  const std::string control = (dir_.Path() / "usbemu").string();
  std::filesystem::create_directories(control);
  Command emulatorCommand;
  emulatorCommand.argv = {USBEMU_PATH, "--control", control, "--plug", "cash-drawer"};
  emulatorCommand.log = dir_.Path() / "usbemu.log";
  Child emulator(std::move(emulatorCommand));
  std::string emulatorEnv;
  ASSERT_TRUE(Eventually([&] {
    emulatorEnv = ReadFile(control + "/umockdev.env");
    return emulatorEnv.find('\n') != std::string::npos;
  })) << ReadFile((dir_.Path() / "usbemu.log").string());
  emulatorEnv.erase(emulatorEnv.find('\n'));
  const std::string testbed = emulatorEnv.substr(emulatorEnv.find('=') + 1);
  const std::string node = testbed + "/dev/bus/usb/001/002";
  ASSERT_TRUE(std::filesystem::exists(node)) << node;

  // Nobody but root may use the node. Run as root, the test runs the daemon as nobody (65534),
  // with what it needs readable and writable for it.
  ASSERT_EQ(::chmod(node.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(testbed.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(box().c_str(), 65534, 65534), 0);
  }
  const std::string log = (dir_.Path() / "daemon.log").string();
  Command daemonCommand;
  daemonCommand.argv = {QUORVEL_BINARY, "-v"};
  daemonCommand.env = {
      {"LD_PRELOAD", "libumockdev-preload.so.0"},
      {"UMOCKDEV_DIR", testbed},
      {"ASAN_OPTIONS",
       envValue("ASAN_OPTIONS").empty() ? "verify_asan_link_order=0" : envValue("ASAN_OPTIONS")},
      {"QUORVEL_TEST_CYCLE_MS", "400"},
      {"QUORVEL_TEST_POLL_MS", "250"}};
  daemonCommand.log = log;
  daemonCommand.cwd = box();
  daemonCommand.uid = root ? 65534 : -1;
  Child daemon(std::move(daemonCommand));

  DoctorRun report;
  const bool named = Eventually([&] {
    report = doctor(dir_, box(), emulatorEnv);
    return report.Verdict("device 06e5:0001") == "problem";
  });
  daemon.Kill();
  emulator.Stop(SIGTERM, 30s);
  ASSERT_TRUE(named) << report.text << ReadFile(log);
  EXPECT_EQ(report.status, 2);
  EXPECT_NE(report.Detail("device 06e5:0001").find("/dev/bus/usb/001/002"), std::string::npos)
      << report.text;
  EXPECT_NE(report.Detail("device 06e5:0001").find("not readable and writable by the daemon"),
            std::string::npos)
      << report.text;
  EXPECT_NE(report.text.find("quorvelctl allow 06e5:0001"), std::string::npos) << report.text;
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DoctorEndToEnd, NamesAnAllowListedDeviceTheDaemonCannotRead) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  std::filesystem::create_directories(box());
  dir_.WriteFile("box/allowed_peripherals.txt", "0a5f:011c\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"label-printer strings=stall"});
  ASSERT_TRUE(daemon.WaitForLog("Cannot use the USB device 0a5f:011c")) << daemon.Log();

  DoctorRun report;
  const bool named = Eventually([&] {
    report = doctor(dir_, box(), daemon.EmulatorEnv());
    return report.Verdict("device 0a5f:011c") == "problem";
  });
  ASSERT_TRUE(named) << report.text << daemon.Log();
  EXPECT_EQ(report.status, 2);
  const std::string detail = report.Detail("device 0a5f:011c");
  EXPECT_NE(detail.find("the daemon cannot use it"), std::string::npos) << detail;
  EXPECT_NE(detail.find("string descriptor"), std::string::npos) << detail;
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

}  // namespace
}  // namespace quorvel::test
