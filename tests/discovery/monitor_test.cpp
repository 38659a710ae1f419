/*
 * Runs the monitor against an emulated USB bus and a real allow-list file in a temporary
 * directory, and checks the reports it queues, the shared peripheral list, its log lines and the
 * fault callback. A test plugs devices, may edit the file or the box id, calls start, then takes
 * reports one at a time with nextRecord, which also checks the state the list holds for the
 * record. Silence is tested by waiting out several poll intervals. The monitor is given the
 * fixture's own list and id, so it has to be released before they go.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "discovery/discovery.hpp"
#include "peripheral/testing.hpp"
#include "support/emulated_usb.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::discovery {
namespace {

using namespace std::chrono_literals;
using PeripheralPtr = std::shared_ptr<const peripheral::Peripheral>;

// Short, so that waiting out several polls costs little: the six intervals in expectQuiet come to
// 300 ms.
constexpr auto kInterval = 50ms;

// The search resumes one character after a hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}
constexpr auto kWait = 5s;  // far longer than a few polls

class MonitorTest : public test::EmulatedUsbTest {
 protected:
  void SetUp() override {
    // Without the wrapper a fatal failure in the base would end just the base's SetUp, and this
    // one would carry on.
    ASSERT_NO_FATAL_FAILURE(EmulatedUsbTest::SetUp());
    dir_.WriteFile("allowed_peripherals.txt", "04b8:0202\n06e5:0001\n");
  }
  void TearDown() override {
    // The monitor holds a pointer to list_, so it is let go before the list is cleared and before
    // the base is torn down.
    monitor_.reset();
    peripheral::Clear(list_);
    EmulatedUsbTest::TearDown();
  }

  void start(std::function<void(const std::vector<DeviceFault>&)> faults = nullptr) {
    MonitorOptions options;
    options.faults = std::move(faults);
    options.interval = kInterval;
    // Asked through a callback under a lock, because a test can change the id while the monitor is
    // running; a call sees the value of that moment.
    options.quorvelId = [this] {
      std::lock_guard lock(idMutex_);
      return quorvelId_;
    };
    options.allowListPath = (dir_ / "allowed_peripherals.txt").string();
    options.list = &list_;
    monitor_ = PeripheralQueue(options);
  }

  // The next report, failing the test when none comes in time.
  MonitorEvent next() {
    auto event = monitor_->Queue().ReceiveFor(kWait);
    if (!event) {
      ADD_FAILURE() << "no report from the monitor";
      // ASSERT macros need a void function, so the failure is recorded and a placeholder error
      // returned. nextRecord then adds its own failure and hands back an empty report, which is
      // why tests check the record before using it.
      return Error("none");
    }
    return std::move(*event);
  }
  PeripheralReport nextRecord(const std::string& event) {
    MonitorEvent report = next();
    if (auto* error = std::get_if<Error>(&report)) {
      ADD_FAILURE() << "unexpected error: " << error->Text();
      return {};
    }
    auto reported = std::get<PeripheralReport>(report);
    // The event is looked up in the list, not in the report, whose record is const. A wrong event
    // is a non-fatal failure, and the report is still returned.
    EXPECT_EQ(list_.StateOf(*reported.record).event, event);
    return reported;
  }
  // An error counts as a report here as well. The wait ends early if something arrives, and that
  // event is then used up.
  void expectQuiet() { EXPECT_FALSE(monitor_->Queue().ReceiveFor(kInterval * 6).has_value()); }

  test::TempDir dir_;
  peripheral::PeripheralList list_;
  std::mutex idMutex_;
  std::string quorvelId_ = "q1";
  // Declared last, hence destroyed first, ahead of the list, mutex and id that the options refer
  // to.
  std::shared_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, AddsAllowedDevicesWithTheirNamesTypesAndBoxUid) {
  auto printer = bed_->Plug(usbemu::ReceiptPrinter());
  auto drawer = bed_->Plug(usbemu::CashDrawer());
  ASSERT_TRUE(printer && drawer);
  auto ignored = bed_->Plug(usbemu::LabelPrinter());  // not in the allow-list
  ASSERT_TRUE(ignored);
  start();
  PeripheralPtr first = nextRecord("add").record;
  PeripheralPtr second = nextRecord("add").record;
  ASSERT_TRUE(first && second);
  if (first->Type != "RECEIPT_PRINTER") std::swap(first, second);  // bus order, not plug order
  // Box id, vendor id and product id joined by dashes, the last two as four lower-case hex digits.
  EXPECT_EQ(first->Uid(), "q1-04b8-0202");
  EXPECT_EQ(first->PeripheralUid, "q1-04b8-0202");
  EXPECT_EQ(first->Type, "RECEIPT_PRINTER");
  EXPECT_EQ(first->Name, "EPSON - TM-T88V Receipt");
  EXPECT_EQ(list_.StateOf(*first).status, "AVAILABLE");
  EXPECT_EQ(second->Type, "CASH_DRAWER");
  EXPECT_EQ(second->VendorId, "06e5");
  EXPECT_EQ(second->ProductId, "0001");
  // Three devices are on the bus; a third record would mean the label printer got past the
  // allow-list.
  EXPECT_EQ(list_.Size(), 2u);
  expectQuiet();
}

TEST_F(MonitorTest, TwinsEachGetARecordAndUnpluggingOneRemovesOnlyIt) {
  auto a = bed_->Plug(usbemu::ReceiptPrinter());
  auto b = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(a && b);
  start();
  PeripheralReport first = nextRecord("add");
  PeripheralReport second = nextRecord("add");
  ASSERT_TRUE(first.record && second.record);
  ASSERT_TRUE(first.device && second.device);
  // Twins share vendor and product id, so the bus address is what tells which report belongs to a.
  if (first.device->Address() != a->deviceAddress) std::swap(first, second);
  EXPECT_NE(first.device, second.device);
  EXPECT_EQ(first.device->Address(), a->deviceAddress);
  EXPECT_EQ(second.device->Address(), b->deviceAddress);

  ASSERT_TRUE(bed_->Unplug(a->id));
  PeripheralPtr removed = nextRecord("remove").record;
  // Compares pointers: the removal must hand out the very record that was added, not an equal one.
  EXPECT_EQ(removed, first.record);
  EXPECT_EQ(list_.StateOf(*removed).status, "UNAVAILABLE");
  EXPECT_EQ(list_.Snapshot(), std::vector<PeripheralPtr>{second.record});
  // The same ids give the same queue name, so the name cannot tell twins apart.
  EXPECT_EQ(second.record->MessageQueueName(), first.record->MessageQueueName());
  expectQuiet();
}

TEST_F(MonitorTest, ReplugBetweenPollsIsReportedAsRemoveThenAdd) {
  auto printer = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(printer);
  start();
  PeripheralPtr first = nextRecord("add").record;
  ASSERT_TRUE(first);
  // Unplugging and plugging follow without a wait. The ids are the same before and after, so the
  // address is what shows that the second record belongs to the new device. Should a poll fall in
  // between, the reports still come in the same order.
  ASSERT_TRUE(bed_->Unplug(printer->id));
  auto again = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(again);
  EXPECT_EQ(nextRecord("remove").record, first);
  PeripheralReport second = nextRecord("add");
  ASSERT_TRUE(second.record && second.device);
  EXPECT_EQ(second.device->Address(), again->deviceAddress);
}

TEST_F(MonitorTest, DevicesWaitForTheBoxUidAndThenCarryIt) {
  {
    std::lock_guard lock(idMutex_);
    // Set before start, so the first poll already finds no id.
    quorvelId_ = "";
  }
  ASSERT_TRUE(bed_->Plug(usbemu::CashDrawer()));
  start();
  expectQuiet();  // no record named "-06e5-0001"
  EXPECT_TRUE(list_.Empty());
  {
    std::lock_guard lock(idMutex_);
    quorvelId_ = "q7";
  }
  // The drawer was not plugged in again: a device passed over for want of an id is picked up by a
  // later poll.
  PeripheralPtr record = nextRecord("add").record;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Uid(), "q7-06e5-0001");
  EXPECT_EQ(record->PeripheralUid, "q7-06e5-0001");
  EXPECT_EQ(list_.Size(), 1u);
  expectQuiet();
}

TEST_F(MonitorTest, OnlyClassZeroDevicesInTheListCount) {
  auto classed = usbemu::ReceiptPrinter();
  classed.deviceClass = 7;
  ASSERT_TRUE(bed_->Plug(classed));
  dir_.WriteFile("allowed_peripherals.txt", "04B8:0202 06E5:0001");  // upper case allows nothing
  ASSERT_TRUE(bed_->Plug(usbemu::CashDrawer()));
  start();
  expectQuiet();
  // The entry matches although other characters touch it on both sides.
  dir_.WriteFile("allowed_peripherals.txt", "x06e5:0001y");  // read anew at every look
  PeripheralPtr record = nextRecord("add").record;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Type, "CASH_DRAWER");
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(MonitorTest, UnknownAllowedDeviceGetsAnEmptyTypeAndALogLine) {
  test::LogCapture log;
  auto odd = usbemu::LabelPrinter();
  odd.vendorId = 0x1234;
  odd.productId = 0xabcd;
  // The name is manufacturer, " - " and product, and the separator stays when the manufacturer is
  // empty.
  odd.manufacturer = "";
  ASSERT_TRUE(bed_->Plug(odd));
  dir_.WriteFile("allowed_peripherals.txt", "1234:abcd");
  start();
  PeripheralPtr record = nextRecord("add").record;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Type, "");
  EXPECT_EQ(record->Name, " - ZTC GK420d");
  EXPECT_TRUE(log.Contains("COULD NOT FIND QuorvelPeripheralTypeENUM 1234:abcd\n"));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(MonitorTest, MissingAllowListAllowsNothingUntilItCanBeReadAgain) {
  ::unlink((dir_ / "allowed_peripherals.txt").c_str());
  ASSERT_TRUE(bed_->Plug(usbemu::CashDrawer()));
  start();
  expectQuiet();
  expectQuiet();  // a dozen polls: no report, no error, one line
  EXPECT_EQ(occurrences(log_.Text(),
                        "Cannot read the allow-list, no device is allowed until it "
                        "can be read: open "),
            1u)
      << log_.Text();

  dir_.WriteFile("allowed_peripherals.txt", "06e5:0001\n");
  PeripheralPtr drawer = nextRecord("add").record;
  ASSERT_TRUE(drawer);
  EXPECT_EQ(drawer->VendorId, "06e5");
  EXPECT_TRUE(log_.Contains("can be read again")) << log_.Text();

  ::unlink((dir_ / "allowed_peripherals.txt").c_str());
  // The drawer is still plugged in; losing the list is enough to remove its record.
  EXPECT_EQ(nextRecord("remove").record, drawer);  // allowed no longer
  expectQuiet();
  // One line for each of the two outages, as log_ still holds the first.
  EXPECT_EQ(occurrences(log_.Text(), "Cannot read the allow-list"), 2u) << log_.Text();
}

// Devices the monitor cannot use, beside a drawer that works: each is skipped, told once, tried
// again at every poll and announced once it works.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(MonitorTest, DeviceThatCannotBeOpenedOrReadIsSkippedToldOnceAndAddedWhenItWorks) {
  struct Case {
    const char* name;
    // spoil alters the description before the device is plugged in; mend repairs the plugged
    // device by its id, so it recovers without a new address.
    void (*spoil)(usbemu::DeviceSpec&);
    Status (*mend)(usbemu::Testbed&, int);
    // Beginning of the error text, looked for both in the log line and in the fault handed to the
    // callback.
    const char* cause;
  } cases[] = {
      {"node that cannot be opened", [](usbemu::DeviceSpec& s) { s.unopenable = true; },
       [](usbemu::Testbed& bed, int id) { return bed.SetOpenable(id, true); }, "open 04b8:0202"},
      {"string descriptors that stall", [](usbemu::DeviceSpec& s) { s.stallStrings = true; },
       [](usbemu::Testbed& bed, int id) { return bed.SetStringsStall(id, false); },
       "manufacturer of 04b8:0202"},
  };
  // libusb's own lines, at the first failure only
  expectLibusb("couldn't open USB device");
  expectLibusb("requires write access");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = usbemu::ReceiptPrinter();
    c.spoil(spec);
    auto printer = bed_->Plug(spec);
    auto drawer = bed_->Plug(usbemu::CashDrawer());
    ASSERT_TRUE(printer && drawer);
    // Guards told, which the callback fills while the test reads it.
    std::mutex mutex;
    std::vector<std::vector<DeviceFault>> told;
    start([&](const std::vector<DeviceFault>& faults) {
      std::lock_guard lock(mutex);
      told.push_back(faults);
    });
    PeripheralPtr added = nextRecord("add").record;
    ASSERT_TRUE(added);
    EXPECT_EQ(added->VendorId, "06e5");
    expectQuiet();
    // Counted after one quiet spell, when the first failed attempt is already behind, so a line
    // from a later attempt would raise the number.
    const size_t libusbLines = libusbMessages().size();
    expectQuiet();  // more polls, more attempts: nothing more is said
    const std::string logged = log_.Text();
    const std::string line = fmt::format(
        "Cannot use the USB device 04b8:0202 on bus 1 address {}, trying again at every poll: {}",
        printer->deviceAddress, c.cause);
    EXPECT_EQ(occurrences(logged, line), 1u) << logged;
    EXPECT_EQ(libusbMessages().size(), libusbLines) << logged;
    {
      std::lock_guard lock(mutex);
      // Several polls have failed by now, yet the callback ran once: an unchanged fault is not
      // reported again. The assertion also protects the indexing below.
      ASSERT_EQ(told.size(), 1u);
      ASSERT_EQ(told[0].size(), 1u);
      EXPECT_EQ(told[0][0].device.address, printer->deviceAddress);
      EXPECT_NE(told[0][0].error.find(c.cause), std::string::npos) << told[0][0].error;
    }

    ASSERT_TRUE(c.mend(*bed_, printer->id));
    PeripheralReport mended = nextRecord("add");
    ASSERT_TRUE(mended.record && mended.device);
    EXPECT_EQ(mended.device->Address(), printer->deviceAddress);
    EXPECT_EQ(mended.record->Name, "EPSON - TM-T88V Receipt");
    EXPECT_TRUE(log_.Contains(fmt::format("The USB device 04b8:0202 on bus 1 address {} works now",
                                          printer->deviceAddress)));
    expectQuiet();  // the poll that added it has ended
    {
      std::lock_guard lock(mutex);
      // The first call brought the printer's fault, the second an empty list once it worked.
      EXPECT_EQ(told.size(), 2u);
      EXPECT_TRUE(told.back().empty());
    }
    // The callback refers to mutex and told, which end with this round, so the monitor goes first.
    // Clearing and unplugging then give the next case an empty list and bus.
    monitor_.reset();
    peripheral::Clear(list_);
    ASSERT_TRUE(bed_->Unplug(printer->id));
    ASSERT_TRUE(bed_->Unplug(drawer->id));
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(MonitorTest, DeviceUnpluggedWhileBeingAddedIsNoFault) {
  auto spec = usbemu::ReceiptPrinter();
  // The emulated printer leaves the bus when its strings are read, so it goes missing in the
  // middle of being added.
  spec.vanishOnStrings = true;
  auto printer = bed_->Plug(spec);
  auto drawer = bed_->Plug(usbemu::CashDrawer());
  ASSERT_TRUE(printer && drawer);
  std::atomic<int> faultReports{0};
  start([&](const std::vector<DeviceFault>&) { ++faultReports; });
  // Enumeration order decides which comes first; either way only the drawer gets a record.
  PeripheralPtr added = nextRecord("add").record;
  ASSERT_TRUE(added);
  EXPECT_EQ(added->VendorId, "06e5");
  expectQuiet();
  EXPECT_EQ(bed_->Devices().size(), 1u) << "the printer pulled itself out";
  EXPECT_FALSE(log_.Contains("Cannot use the USB device")) << log_.Text();
  // Even a call with an empty list would count here, so the silent failure must not reach the
  // callback in any form.
  EXPECT_EQ(faultReports.load(), 0);
}

}  // namespace
}  // namespace quorvel::discovery
