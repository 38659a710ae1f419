// The daemon end to end at printers as shops have them, each plugged with the descriptor set of a
// real device (the emulator's shapes, tests/support/usbemu/shapes.cpp):
//
// | shape                         | from                                                        |
// |-------------------------------|-------------------------------------------------------------|
// | aio-printer                   | Epson inkjet all-in-one, lsusb -v as posted: 0 scanner      |
// |                               | (255/255/255), 1 printer (7/1/2), 2 card reader (8/6/80),   |
// |                               | 512-byte packets                                            |
// | hp-mfp                        | HP LaserJet/OfficeJet MFP, lsusb -v in HPLIP and ipp-usb    |
// |                               | reports: 0 vendor 255/204/0, 1 printer 7/1/2 + 7/1/3,       |
// |                               | 2 vendor 255/4/1, 3 and 4 IPP over USB 7/1/4                |
// | parallel-adapter              | Prolific PL-2305 USB-to-parallel cable, 067b:2305: settings |
// |                               | 7/1/1 (OUT only), 7/1/2 (bulk IN), 7/1/3                    |
// | vendor-device-receipt-printer | receipt printer in its maker's vendor driver mode,          |
// |                               | bDeviceClass 255                                            |
//
// Each is plugged under the ids of a receipt printer the type table knows (04b8:0202): what
// counts here is the shape, not the maker.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

class PrinterShapes : public BoxFixture {
 protected:
  // The OUT transfers device `id` took on `endpoint` (hex), as hex strings.
  static std::vector<std::string> writesTo(const Daemon& daemon, const std::string& id,
                                           const std::string& endpoint) {
    std::istringstream reply(daemon.Control("writes " + id + " " + endpoint));
    size_t count = 0;
    reply >> count;
    std::vector<std::string> writes;
    for (std::string hex; reply >> hex;)
      writes.push_back(hex == "-" ? "" : hex);
    EXPECT_EQ(writes.size(), count);
    return writes;
  }

  nlohmann::json snapshot() const {
    return nlohmann::json::parse(ReadFile((dir_.Path() / "box" / "status.json").string()), nullptr,
                                 false);
  }

  // What the snapshot says of the first peripheral's printer, or null.
  nlohmann::json printerSaid() const { return firstSaid("printer"); }
};

// A composite device is printed to on its printer interface, not on interface 0 (the scanner or
// the maker's toolbox), and its port status is read there: out of paper, a print is refused.
// The activation printout takes the same way.
TEST_F(PrinterShapes, CompositeDevicePrintsOnItsPrinterInterfaceAndReadsItsStatusThere) {
  struct Case {
    std::string shape;
    std::string printerOut, otherOut;  // the printer interface's OUT endpoint, interface 0's
  };
  for (const Case& c : {Case{"aio-printer", "03", "02"}, Case{"hp-mfp", "03", "01"}}) {
    SCOPED_TRACE(c.shape);
    Backend backend({"--connection-string", Broker().amqpUrl});
    allow("04b8:0202\n");
    Daemon daemon(dir_, backend);
    daemon.Start({c.shape + " 04b8:0202"});
    const std::string printer = "2";
    // The activation code goes to the printer, whole, before the box is approved.
    ASSERT_TRUE(Eventually([&] { return writesTo(daemon, printer, c.printerOut).size() >= 11; }))
        << daemon.Log();
    const std::string code = backend.Box()["activationCode"];
    EXPECT_EQ(writesTo(daemon, printer, c.printerOut)[6], Hex(code));
    backend.Post("/dev/approve");
    ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
    const std::string queue = backend.Box()["quorvelUid"].get<std::string>() + "-04b8-0202";
    ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue)) << daemon.Log();

    EXPECT_EQ(call(queue, "receipt\n"), "OK");
    EXPECT_EQ(writesTo(daemon, printer, c.printerOut).back(), Hex("receipt\n"));
    EXPECT_TRUE(writesTo(daemon, printer, c.otherOut).empty()) << "nothing for interface 0";

    daemon.Control("port " + printer + " 20");  // paper empty, said on the printer interface
    const size_t printed = writesTo(daemon, printer, c.printerOut).size();
    EXPECT_EQ(call(queue, "no paper\n"), "NOT OK");
    EXPECT_EQ(writesTo(daemon, printer, c.printerOut).size(), printed);
    ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "UNAVAILABLE"; }))
        << daemon.Log();
    // The next shape on a box of its own.
    daemon.Interrupt();
    EXPECT_TRUE(daemon.WaitExit(20s).has_value());
    std::filesystem::remove_all(dir_.Path() / "box");
    std::filesystem::create_directories(dir_.Path() / "box");
  }
}

// A printer interface with several settings is used in its bidirectional one: its IN endpoint
// carries the receipt printer's real-time status, which setting 0 (unidirectional) cannot. The
// bytes printed are the same.
TEST_F(PrinterShapes, PrinterBehindAParallelAdapterIsReadInItsBidirectionalSetting) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"parallel-adapter 04b8:0202"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  const std::string job = std::string("\x1b@receipt\n", 10) + std::string(300, 'x') + "\n";
  EXPECT_EQ(call(queue, job), "OK");
  EXPECT_EQ(writesTo(daemon, "2", "02").back(), Hex(job));

  // Cover open and paper near end (DLE EOT 2 and 4), read between jobs after a print.
  daemon.Control("realtime 2 1216121e");
  EXPECT_EQ(call(queue, "last\n"), "OK");
  ASSERT_TRUE(Eventually([&] {
    const auto said = printerSaid();
    return said.is_object() && said.value("coverOpen", false) && said.value("paperNearEnd", false);
  })) << printerSaid().dump()
      << daemon.Log();
}

// An allow-listed device whose device class is not 0 is not used, and said so: one log line for
// the device and its reason while it stays plugged, the snapshot's "usb.ignored" and the doctor.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterShapes, AllowListedDeviceOfAnotherDeviceClassIsIgnoredAndSaidSo) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(
      daemon, backend, {"vendor-device-receipt-printer 04b8:0202", "cash-drawer"}, {"-06e5-0001"});
  ASSERT_FALSE(uid.empty());
  const std::string line =
      "Ignoring the allowed USB device 04b8:0202 on bus 1 address 2: device class 255 "
      "(vendor-specific): only devices of class 0, whose interfaces tell what they are, are used\n";
  ASSERT_TRUE(daemon.WaitForLog(line)) << daemon.Log();
  auto ignored = [&] {
    const auto status = snapshot();
    if (!status.is_object() || !status["usb"].is_object()) return nlohmann::json();
    return status["usb"].value("ignored", nlohmann::json());
  };
  ASSERT_TRUE(Eventually([&] { return ignored().is_array() && ignored().size() == 1; }))
      << ignored().dump();
  const auto entry = ignored()[0];
  EXPECT_EQ(entry["id"], "04b8:0202");
  EXPECT_EQ(entry["bus"], 1);
  EXPECT_EQ(entry["address"], 2);
  EXPECT_EQ(entry["reason"].get<std::string>().rfind("device class 255 (vendor-specific)", 0), 0u);
  EXPECT_TRUE(snapshot()["usb"]["unusable"].empty());
  EXPECT_EQ(daemon.CountInLog("04b8-0202"), 0u) << "no record, no queue";

  // Polls later (the drawer goes and comes back): still the one line.
  daemon.Control("unplug 3");
  ASSERT_TRUE(daemon.WaitForLog("{Event:remove ")) << daemon.Log();
  const std::string again = daemon.Plug("cash-drawer");
  ASSERT_TRUE(daemon.WaitForLog("Device:vid=06e5,pid=0001,bus=1,addr=" + again + "}"))
      << daemon.Log();
  EXPECT_EQ(daemon.CountInLog(line), 1u) << daemon.Log();

  const std::string said = doctor(daemon);
  EXPECT_NE(said.find("device 04b8:0202"), std::string::npos) << said;
  EXPECT_NE(said.find("on bus 1 address 2, but the daemon ignores it"), std::string::npos) << said;
  EXPECT_NE(said.find("device class 255 (vendor-specific)"), std::string::npos) << said;
}

}  // namespace
}  // namespace quorvel::test
