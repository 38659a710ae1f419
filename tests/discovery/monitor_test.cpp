#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "discovery/discovery.hpp"
#include "support/emulated_usb.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::discovery {
namespace {

using namespace std::chrono_literals;
using PeripheralPtr = std::shared_ptr<const peripheral::Peripheral>;

constexpr auto kInterval = 50ms;
constexpr auto kWait = 5s;  // far longer than a few polls

class MonitorTest : public test::EmulatedUsbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EmulatedUsbTest::SetUp());
    dir_.WriteFile("allowed_peripherals.txt", "04b8:0202\n06e5:0001\n");
  }
  void TearDown() override {
    monitor_.reset();
    list_.Clear();
    EmulatedUsbTest::TearDown();
  }

  void start() {
    MonitorOptions options;
    options.interval = kInterval;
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
      return Error("none");
    }
    return std::move(*event);
  }
  PeripheralPtr nextRecord(const std::string& event) {
    MonitorEvent report = next();
    if (auto* error = std::get_if<Error>(&report)) {
      ADD_FAILURE() << "unexpected error: " << error->Text();
      return nullptr;
    }
    auto record = std::get<PeripheralPtr>(report);
    EXPECT_EQ(list_.StateOf(*record).event, event);
    return record;
  }
  void expectQuiet() { EXPECT_FALSE(monitor_->Queue().ReceiveFor(kInterval * 6).has_value()); }

  test::TempDir dir_;
  peripheral::PeripheralList list_;
  std::mutex idMutex_;
  std::string quorvelId_ = "q1";
  std::shared_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, AddsAllowedDevicesWithTheirNamesTypesAndBoxUid) {
  auto printer = bed_->Plug(usbemu::ReceiptPrinter());
  auto drawer = bed_->Plug(usbemu::CashDrawer());
  ASSERT_TRUE(printer && drawer);
  auto ignored = bed_->Plug(usbemu::LabelPrinter());  // not in the allow-list
  ASSERT_TRUE(ignored);
  start();
  PeripheralPtr first = nextRecord("add");
  PeripheralPtr second = nextRecord("add");
  ASSERT_TRUE(first && second);
  if (first->Type != "RECEIPT_PRINTER") std::swap(first, second);  // bus order, not plug order
  EXPECT_EQ(first->Uid(), "q1-04b8-0202");
  EXPECT_EQ(first->PeripheralUid, "q1-04b8-0202");
  EXPECT_EQ(first->Type, "RECEIPT_PRINTER");
  EXPECT_EQ(first->Name, "EPSON - TM-T88V Receipt");
  EXPECT_EQ(list_.StateOf(*first).status, "AVAILABLE");
  EXPECT_EQ(second->Type, "CASH_DRAWER");
  EXPECT_EQ(second->VendorId, "06e5");
  EXPECT_EQ(second->ProductId, "0001");
  EXPECT_EQ(list_.Size(), 2u);
  expectQuiet();
}

TEST_F(MonitorTest, TwinsEachGetARecordAndUnpluggingOneRemovesOnlyIt) {
  auto a = bed_->Plug(usbemu::ReceiptPrinter());
  auto b = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(a && b);
  start();
  PeripheralPtr first = nextRecord("add");
  PeripheralPtr second = nextRecord("add");
  ASSERT_TRUE(first && second);
  if (first->Device->Address() != a->deviceAddress) std::swap(first, second);
  EXPECT_NE(first->Device, second->Device);
  EXPECT_EQ(first->Device->Address(), a->deviceAddress);
  EXPECT_EQ(second->Device->Address(), b->deviceAddress);

  ASSERT_TRUE(bed_->Unplug(a->id));
  PeripheralPtr removed = nextRecord("remove");
  EXPECT_EQ(removed, first);
  EXPECT_EQ(list_.StateOf(*removed).status, "UNAVAILABLE");
  EXPECT_EQ(list_.Snapshot(), std::vector<PeripheralPtr>{second});
  EXPECT_EQ(second->MessageQueueName(), first->MessageQueueName());
  expectQuiet();
}

TEST_F(MonitorTest, ReplugBetweenPollsIsReportedAsRemoveThenAdd) {
  auto printer = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(printer);
  start();
  PeripheralPtr first = nextRecord("add");
  ASSERT_TRUE(first);
  ASSERT_TRUE(bed_->Unplug(printer->id));
  auto again = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(again);
  EXPECT_EQ(nextRecord("remove"), first);
  PeripheralPtr second = nextRecord("add");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Device->Address(), again->deviceAddress);
}

TEST_F(MonitorTest, DevicesWaitForTheBoxUidAndThenCarryIt) {
  {
    std::lock_guard lock(idMutex_);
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
  PeripheralPtr record = nextRecord("add");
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
  dir_.WriteFile("allowed_peripherals.txt", "x06e5:0001y");  // read anew at every look
  PeripheralPtr record = nextRecord("add");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Type, "CASH_DRAWER");
}

TEST_F(MonitorTest, UnknownAllowedDeviceGetsAnEmptyTypeAndALogLine) {
  test::LogCapture log;
  auto odd = usbemu::LabelPrinter();
  odd.vendorId = 0x1234;
  odd.productId = 0xabcd;
  odd.manufacturer = "";
  ASSERT_TRUE(bed_->Plug(odd));
  dir_.WriteFile("allowed_peripherals.txt", "1234:abcd");
  start();
  PeripheralPtr record = nextRecord("add");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Type, "");
  EXPECT_EQ(record->Name, " - ZTC GK420d");
  EXPECT_TRUE(log.Contains("COULD NOT FIND QuorvelPeripheralTypeENUM 1234:abcd\n"));
}

TEST_F(MonitorTest, MissingAllowListIsAnErrorOnlyWithAClassZeroDevicePresent) {
  ::unlink((dir_ / "allowed_peripherals.txt").c_str());
  auto classed = usbemu::ReceiptPrinter();
  classed.deviceClass = 9;
  ASSERT_TRUE(bed_->Plug(classed));
  start();
  expectQuiet();
  ASSERT_TRUE(bed_->Plug(usbemu::CashDrawer()));
  MonitorEvent report = next();
  ASSERT_TRUE(std::holds_alternative<Error>(report));
  EXPECT_NE(std::get<Error>(report).Text().find("allowed_peripherals.txt"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::discovery
