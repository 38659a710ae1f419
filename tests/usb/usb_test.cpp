// The USB layer against emulated devices, through the real libusb.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <libusb.h>

#include "support/emulated_usb.hpp"
#include "support/log_capture.hpp"
#include "usb/testing.hpp"
#include "usb/usb.hpp"
#include "usbemu/control.hpp"
#include "usbemu/usbemu.hpp"

namespace quorvel::usb {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Fixture for the tests below. Its helpers report a failure as a non-fatal expectation and hand
// back an empty value, so a test follows them with ASSERT_TRUE before it uses the result.
class UsbTest : public test::EmulatedUsbTest {
 protected:
  void TearDown() override {
    // Devices and claims are locals of the test body and already destroyed here, so this normally
    // drops the last reference to the context before the base class tears down its part.
    context_.reset();
    EmulatedUsbTest::TearDown();
  }

  // On failure the test is marked failed but runs on with a default PluggedDevice. The streamed
  // error() is evaluated only when the expectation fails, so it is never asked of a successful
  // result; the other helpers rely on the same.
  usbemu::PluggedDevice plug(const usbemu::DeviceSpec& spec) {
    auto plugged = bed_->Plug(spec);
    EXPECT_TRUE(plugged) << plugged.error().Text();
    return plugged ? *plugged : usbemu::PluggedDevice{};
  }

  // Opened on first use, so a test can plug its devices before the context exists. A failed open
  // leaves the pointer null, and the next call tries again.
  std::shared_ptr<Context>& context() {
    if (!context_) {
      auto ctx = Context::Open();
      EXPECT_TRUE(ctx) << ctx.error().Text();
      if (ctx) context_ = *ctx;
    }
    return context_;
  }

  // A lookup error fails the test here; a device that is merely absent gives null with no failure
  // recorded, which is why callers assert on the pointer.
  std::shared_ptr<Device> open(uint16_t vid, uint16_t pid) {
    auto device = OpenByIds(*context(), vid, pid);
    EXPECT_TRUE(device) << device.error().Text();
    return device ? *device : nullptr;
  }

  // Holds the active configuration and claims interface 0, as a command does.
  struct Exchange {
    // Members are destroyed in reverse order, so the interface is released before the
    // configuration it was claimed from.
    Configuration config;
    Interface interface;
  };
  // Goes down step by step: the active configuration's number, the hold on that configuration,
  // then the interface claimed through it. It uses the device alone and never touches context_.
  static Exchange claim(Device& device) {
    auto number = device.ActiveConfigurationNumber();
    EXPECT_TRUE(number);
    auto config = device.HoldConfiguration(*number);
    EXPECT_TRUE(config) << config.error().Text();
    auto interface = config->ClaimDefaultInterface();
    EXPECT_TRUE(interface) << interface.error().Text();
    return Exchange{std::move(*config), std::move(*interface)};
  }

  std::shared_ptr<Context> context_;  // goes before the testbed
};

TEST_F(UsbTest, EnumerationShowsDescriptorsAndOpensOnlyAcceptedDevices) {
  auto printer = plug(usbemu::ReceiptPrinter());
  auto drawer = plug(usbemu::CashDrawer());
  usbemu::DeviceSpec hub = usbemu::LabelPrinter();
  // 9 is the USB class code for hubs. It makes this device the one that the filter below refuses.
  hub.deviceClass = 9;
  plug(hub);

  // Records every descriptor offered to the filter, accepted or not: three are seen, two are
  // opened.
  std::vector<DeviceDescriptor> seen;
  auto found = context()->OpenDevices([&](const DeviceDescriptor& d) {
    seen.push_back(d);
    return d.deviceClass == 0;
  });
  ASSERT_FALSE(found.lastError) << found.lastError->Text();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(found.devices.size(), 2u);

  // Looking devices up by vendor keeps the order of found.devices out of the test.
  auto byVendor = [&](uint16_t vid) {
    for (const auto& d : found.devices)
      if (d->Descriptor().vendorId == vid) return d;
    return std::shared_ptr<Device>();
  };
  auto p = byVendor(0x04b8);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Descriptor().productId, 0x0202);
  EXPECT_EQ(p->Descriptor().manufacturerIndex, 1);
  EXPECT_EQ(p->Descriptor().productIndex, 2);
  EXPECT_EQ(p->BusNumber(), printer.busNumber);
  EXPECT_EQ(p->Address(), printer.deviceAddress);
  // Ids are printed as four lower-case hex digits, bus and address as plain decimals.
  EXPECT_EQ(p->String(), "vid=04b8,pid=0202,bus=1,addr=" + std::to_string(printer.deviceAddress));
  auto d = byVendor(0x06e5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Address(), drawer.deviceAddress);
}

TEST_F(UsbTest, EachLibusbMessageIsLoggedOnce) {
  usbemu::DeviceSpec spec = usbemu::ReceiptPrinter();
  spec.unopenable = true;
  plug(spec);
  // Both messages are announced before the open that provokes them.
  expectLibusb("couldn't open USB device");
  expectLibusb("requires write access");
  auto found = context()->OpenDevices([](const DeviceDescriptor&) { return true; });
  // The filter accepted the device, so its failure to open has to surface in lastError.
  ASSERT_TRUE(found.lastError);
  size_t opens = 0;
  for (const std::string& line : libusbMessages())
    opens += line.find("couldn't open USB device") != std::string::npos ? 1 : 0;
  // libusb hands each message to the process-wide callback and to its context's: one of them
  // is enough.
  EXPECT_EQ(opens, 1u) << log_.Text();
}

TEST_F(UsbTest, OpenByIdsFindsTheDeviceOrNothing) {
  plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Descriptor().productId, 0x0202);

  // Same vendor, other product. Finding no match is a success that holds null, not an error.
  auto none = OpenByIds(*context(), 0x04b8, 0x0e20);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST_F(UsbTest, StringDescriptorsAreAsciiAndIndexZeroIsEmpty) {
  usbemu::DeviceSpec spec = usbemu::ReceiptPrinter();
  // Without a manufacturer the descriptor carries index 0, which in USB means that there is no
  // such string.
  spec.manufacturer.clear();
  plug(spec);
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->SetAutoDetach(true));
  EXPECT_EQ(device->Descriptor().manufacturerIndex, 0);
  auto manufacturer = device->StringDescriptor(device->Descriptor().manufacturerIndex);
  auto product = device->StringDescriptor(device->Descriptor().productIndex);
  ASSERT_TRUE(manufacturer);
  ASSERT_TRUE(product) << product.error().Text();
  EXPECT_EQ(*manufacturer, "");
  EXPECT_EQ(*product, "TM-T88V Receipt");
  EXPECT_FALSE(device->StringDescriptor(7));  // no such string: the device stalls
}

TEST_F(UsbTest, DefaultInterfaceListsItsEndpoints) {
  plug(usbemu::CashDrawerTwoIn());
  auto device = open(0x06e5, 0x0001);
  ASSERT_TRUE(device);
  auto x = claim(*device);
  const auto& eps = x.interface.Endpoints();
  ASSERT_EQ(eps.size(), 3u);
  // An endpoint address holds the number in its low four bits and the direction in bit 7, set for
  // IN: 0x02 is number 2 OUT, 0x81 is number 1 IN.
  EXPECT_EQ(eps[0].address, 0x02);
  EXPECT_EQ(eps[0].number, 2);
  EXPECT_EQ(eps[0].direction, Direction::Out);
  EXPECT_EQ(eps[1].address, 0x81);
  EXPECT_EQ(eps[1].direction, Direction::In);
  EXPECT_EQ(eps[1].transferType, TransferType::Interrupt);
  EXPECT_EQ(eps[1].maxPacketSize, 8);
  EXPECT_EQ(eps[1].Description(), "ep #1 IN (address 0x81) interrupt [8 bytes]");
  EXPECT_EQ(eps[2].address, 0x83);

  // Out and In take the endpoint number, not the address, and the direction is part of the match:
  // In(3) finds 0x83, while Out(1) fails although 0x81 has number 1.
  EXPECT_TRUE(x.interface.Out(2));
  EXPECT_TRUE(x.interface.In(3));
  auto missing = x.interface.Out(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), ErrorCode::NotFound);
  EXPECT_FALSE(x.interface.In(2));  // 0x82 is not there
}

// The claimed interface of each shape: which one, in which setting, with which endpoints, and
// its port status asked there.
TEST_F(UsbTest, ClaimTakesThePrinterInterfaceInItsBidirectionalSetting) {
  struct Case {
    std::string kind;
    int number;
    uint8_t alternate, interfaceClass, protocol;
    std::vector<uint8_t> endpoints;
    bool portStatus;  // answered with 18
  };
  const std::vector<Case> cases{
      {"receipt-printer", 0, 0, 0x07, 0, {0x01, 0x82}, true},
      {"vendor-receipt-printer", 0, 0, 0xff, 0, {0x01, 0x82}, false},
      {"aio-printer", 1, 0, 0x07, 2, {0x03, 0x84}, true},
      {"hp-mfp", 1, 0, 0x07, 2, {0x03, 0x83}, true},
      {"parallel-adapter", 0, 1, 0x07, 2, {0x02, 0x83}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto spec = usbemu::SpecForKind(c.kind);
    ASSERT_TRUE(spec);
    auto plugged = plug(*spec);
    auto device = open(spec->vendorId, spec->productId);
    ASSERT_TRUE(device);
    {
      auto x = claim(*device);
      EXPECT_EQ(x.interface.Number(), c.number);
      EXPECT_EQ(x.interface.AlternateSetting(), c.alternate);
      EXPECT_EQ(x.interface.Class(), c.interfaceClass);
      EXPECT_EQ(x.interface.Protocol(), c.protocol);
      std::vector<uint8_t> addresses;
      for (const auto& e : x.interface.Endpoints())
        addresses.push_back(e.address);
      EXPECT_EQ(addresses, c.endpoints);
      auto port = x.interface.PrinterPortStatus(1s);
      EXPECT_EQ(port.has_value(), c.portStatus);
      if (port) {
        EXPECT_EQ(*port, 0x18);
      }
      // Every endpoint of the claimed setting takes transfers (none of another setting).
      auto out = x.interface.Out(c.endpoints.front());
      ASSERT_TRUE(out);
      auto written = out->Write(Bytes{'h', 'i'});
      EXPECT_TRUE(written) << written.error().Text();
    }
    device.reset();
    ASSERT_TRUE(bed_->Unplug(plugged.id));
  }
}

TEST_F(UsbTest, WritesArriveByteExactOneTransferEach) {
  auto printer = plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->SetAutoDetach(true));
  auto x = claim(*device);
  auto out = x.interface.Out(1);
  ASSERT_TRUE(out);

  // Holds a NUL, a newline and bytes above 0x7f, which any handling of the data as text would cut
  // or change.
  Bytes escpos{0x1b, 0x40, 0xc3, 0xa6, 0x00, 0x0a};
  Bytes big(1 << 20);
  // 7 is odd, so i * 7 modulo 256 runs through all 256 byte values before it repeats: 0, 7, 14 and
  // so on. Swapped or shifted pieces therefore show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 7);
  auto n1 = out->Write(escpos);
  // An empty write still has to reach the device, as a transfer of length zero.
  auto n2 = out->Write({});
  auto n3 = out->Write(big);
  ASSERT_TRUE(n1) << n1.error().Text();
  ASSERT_TRUE(n2) << n2.error().Text();
  ASSERT_TRUE(n3) << n3.error().Text();
  EXPECT_EQ(*n1, escpos.size());
  EXPECT_EQ(*n2, 0u);
  EXPECT_EQ(*n3, big.size());
  // Exactly three entries, in order: the 1 MiB write was not split up, and the empty one was
  // neither dropped nor merged with a neighbour.
  EXPECT_EQ(bed_->Writes(printer.id), (std::vector<Bytes>{escpos, {}, big}));
}

TEST_F(UsbTest, ReadsTakeQueuedAnswersThenTheStandingOne) {
  auto drawer = plug(usbemu::CashDrawer());
  // Answers are taken in the order they were queued: two bytes, then a zero-length one. The third
  // read below finds the queue empty and gets the standing answer.
  ASSERT_TRUE(bed_->QueueAnswer(drawer.id, 0x81, {0x80, 0x01}));
  ASSERT_TRUE(bed_->QueueAnswer(drawer.id, 0x81, {}));
  auto device = open(0x06e5, 0x0001);
  ASSERT_TRUE(device);
  auto x = claim(*device);
  auto in = x.interface.In(1);
  ASSERT_TRUE(in);

  // The filler is a value that the device never sends in this test, so a byte that changed was
  // written by a read.
  Bytes buffer(8, 0xee);
  auto n = in->Read(buffer);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(buffer[0], 0x80);
  EXPECT_EQ(buffer[1], 0x01);
  n = in->Read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // Puts the filler back, so the 0x00 checked below can only come from the third read.
  buffer[0] = 0xee;
  n = in->Read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buffer[0], 0x00);  // the drawer's standing "closed"
}

TEST_F(UsbTest, TransferFaultsBecomeErrorsAndTheDeviceRecovers) {
  auto printer = plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  auto x = claim(*device);
  auto out = x.interface.Out(1);
  ASSERT_TRUE(out);
  const Bytes data{'h', 'i'};

  ASSERT_TRUE(bed_->SetMode(printer.id, usbemu::Mode::Hang));
  auto started = std::chrono::steady_clock::now();
  auto hung = out->Write(data, 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Code(), ErrorCode::Timeout) << hung.error().Text();
  // The lower bound shows that the 300 ms were really waited out; the upper one leaves room for a
  // busy machine and still catches a call that ignores its timeout.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);

  ASSERT_TRUE(bed_->SetMode(printer.id, usbemu::Mode::Stall));
  auto stalled = out->Write(data, 300ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Code(), ErrorCode::Io);
  // The code Io is a broad one, so the text has to name the stall.
  EXPECT_NE(stalled.error().Text().find("stall"), std::string::npos) << stalled.error().Text();

  ASSERT_TRUE(bed_->SetMode(printer.id, usbemu::Mode::Normal));
  auto ok = out->Write(data);
  ASSERT_TRUE(ok) << ok.error().Text();
  // Only the last write is on record: neither the hung nor the stalled one counts as received.
  EXPECT_EQ(bed_->Writes(printer.id), std::vector<Bytes>{data});
}

// The emulator keeps a stalled endpoint halted, as devices do, until the host clears it or
// starts the interface or configuration afresh.
TEST_F(UsbTest, EmulatedEndpointStaysHaltedUntilTheHostClearsIt) {
  auto printer = plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  auto x = claim(*device);
  unsigned char data[] = {'h', 'i'};
  // Calls libusb directly because the layer's own Write clears a halt after a stall, which would
  // hide the state this test is about.
  auto write = [&] {
    int moved = 0;
    return libusb_bulk_transfer(device->Raw(), 0x01, data, sizeof(data), &moved, 2000);
  };
  struct Case {
    const char* name;
    std::function<int()> clear;
  };
  const std::vector<Case> cases{
      {"CLEAR_HALT", [&] { return libusb_clear_halt(device->Raw(), 0x01); }},
      {"SET_INTERFACE", [&] { return libusb_set_interface_alt_setting(device->Raw(), 0, 0); }},
  };
  for (const Case& c : cases) {
    // Asks for a single stall. The second failing write below is therefore due to the halt that
    // the first one left behind.
    ASSERT_TRUE(bed_->StallNext(printer.id, 1));
    EXPECT_EQ(write(), LIBUSB_ERROR_PIPE) << c.name;
    EXPECT_EQ(write(), LIBUSB_ERROR_PIPE) << c.name << ": still halted";
    EXPECT_EQ(c.clear(), 0) << c.name;
    EXPECT_EQ(write(), 0) << c.name;
  }
  // One entry for each case, from the write after the clearing; the refused ones left nothing.
  EXPECT_EQ(bed_->Writes(printer.id), (std::vector<Bytes>{{'h', 'i'}, {'h', 'i'}}));
}

// The layer clears the halt of an endpoint that stalled, so the next transfer goes through.
TEST_F(UsbTest, StalledTransferClearsTheHalt) {
  auto printer = plug(usbemu::ReceiptPrinter());
  auto drawer = plug(usbemu::CashDrawer());
  struct Case {
    const char* name;
    usbemu::PluggedDevice plugged;
    uint16_t vid, pid;
    uint8_t out;
  };
  // Covers both transfer types. Device and claim are locals of the loop body, so each case lets go
  // of its device before the next one begins.
  for (const Case& c :
       {Case{"bulk", printer, 0x04b8, 0x0202, 1}, Case{"interrupt", drawer, 0x06e5, 0x0001, 2}}) {
    auto device = open(c.vid, c.pid);
    ASSERT_TRUE(device) << c.name;
    auto x = claim(*device);
    auto out = x.interface.Out(c.out);
    ASSERT_TRUE(out) << c.name;
    ASSERT_TRUE(bed_->StallNext(c.plugged.id, 1));
    auto stalled = out->Write(Bytes{1, 2}, 2s);
    ASSERT_FALSE(stalled) << c.name;
    EXPECT_NE(stalled.error().Text().find("stall"), std::string::npos) << stalled.error().Text();
    // Nothing is cleared by hand between the two writes, so this one succeeds only if the failed
    // Write cleared the halt itself.
    auto next = out->Write(Bytes{3, 4}, 2s);
    ASSERT_TRUE(next) << c.name << ": " << next.error().Text();
    EXPECT_EQ(bed_->Writes(c.plugged.id), std::vector<Bytes>{Bytes({3, 4})}) << c.name;
  }
}

// A job in chunks reaches the device as one transfer would: the same bytes, whole packets until
// the last, nothing added; an empty job is one zero-length transfer.
TEST_F(UsbTest, ChunkedWriteIsOneTransferForTheDevice) {
  auto printer = plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  auto x = claim(*device);
  auto out = x.interface.Out(1);
  ASSERT_TRUE(out);
  Bytes job(100000);
  for (size_t i = 0; i < job.size(); ++i)
    job[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    Bytes data;
    size_t chunk;
  };
  // The second case uses a chunk of 100 bytes, no multiple of a USB 2.0 bulk packet size (8, 16,
  // 32, 64 or 512). Sent on as they are, such chunks would each end in a short packet, and a short
  // packet ends the transfer for the device.
  const std::vector<Case> cases{
      {"long job, short last packet", job, kWriteChunk},
      {"chunk not a whole number of packets", Bytes(job.begin(), job.begin() + 1000), 100},
      {"short job", Bytes{'h', 'i'}, kWriteChunk},
      {"empty job", Bytes{}, kWriteChunk},
  };
  // Writes returns the device's whole history, so the expectation grows by one entry with each
  // case.
  std::vector<Bytes> expected;
  for (const Case& c : cases) {
    auto written = out->WriteInChunks(c.data, c.chunk, 5s);
    ASSERT_TRUE(written) << c.name << ": " << written.error().Text();
    EXPECT_EQ(*written, c.data.size()) << c.name;
    expected.push_back(c.data);
    EXPECT_EQ(bed_->Writes(printer.id), expected) << c.name;
  }
}

TEST_F(UsbTest, UnplugEndsATransferInFlightAndLaterCallsWithNoDevice) {
  auto printer = plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  // Set before the write, so that the transfer stays pending until the unplug.
  ASSERT_TRUE(bed_->SetMode(printer.id, usbemu::Mode::Hang));
  {
    // This scope gives the configuration back before HoldConfiguration is called again further
    // down. The device allows one holder at a time, so a second hold on this thread would wait for
    // the first.
    auto x = claim(*device);
    auto out = x.interface.Out(1);
    ASSERT_TRUE(out);
    // The write's own timeout of 10 s is longer than the 5 s waited below, so an end within that
    // time comes from the unplug. The future is declared after x and out: should an assertion
    // return early, its destructor waits for the write while both still exist.
    auto pending = std::async(std::launch::async, [&] { return out->Write(Bytes{1, 2, 3}, 10s); });
    // Still running after 200 ms, so the unplug meets a transfer in flight.
    ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(bed_->Unplug(printer.id));
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Code(), ErrorCode::NoDevice) << result.error().Text();
    auto again = out->Write(Bytes{4});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Code(), ErrorCode::NoDevice) << again.error().Text();
  }
  auto config = device->HoldConfiguration(1);
  // Holding the configuration may or may not notice that the device is gone. If it succeeds, the
  // claim has to fail with NoDevice.
  if (config) {
    auto interface = config->ClaimDefaultInterface();
    ASSERT_FALSE(interface);
    EXPECT_EQ(interface.error().Code(), ErrorCode::NoDevice) << interface.error().Text();
  }

  // Gone from the bus; plugged again it comes back under a new address.
  auto gone = OpenByIds(*context(), 0x04b8, 0x0202);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
  auto again = plug(usbemu::ReceiptPrinter());
  EXPECT_NE(again.deviceAddress, printer.deviceAddress);
  auto back = open(0x04b8, 0x0202);
  ASSERT_TRUE(back);
  // Compared with the new address, so the device found is the one just plugged in and not a
  // leftover of the old one.
  EXPECT_EQ(back->Address(), again.deviceAddress);
  auto x = claim(*back);
  auto out = x.interface.Out(1);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Write(Bytes{9}));
  EXPECT_EQ(bed_->Writes(again.id), std::vector<Bytes>{Bytes{9}});
}

TEST_F(UsbTest, OneExchangeAtATimePerDevice) {
  plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  // Declared before the future, whose destructor waits for the task, so the flag outlives the
  // thread that writes it.
  std::atomic<bool> secondHeld = false;
  std::future<void> second;
  {
    // The end of this block releases the first hold and lets the second thread go on.
    auto first = device->HoldConfiguration(1);
    ASSERT_TRUE(first);
    second = std::async(std::launch::async, [&] {
      auto config = device->HoldConfiguration(1);
      secondHeld = config.has_value();
    });
    // A timeout is the wanted result here: the second hold is waiting for the first.
    ASSERT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(secondHeld);
  }
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(secondHeld);
}

TEST_F(UsbTest, DeviceKeepsItsContextAlive) {
  plug(usbemu::ReceiptPrinter());
  auto device = open(0x04b8, 0x0202);
  ASSERT_TRUE(device);
  // Watches the context without owning it. Once context_ is reset, only the device can keep it
  // alive.
  std::weak_ptr<Context> weak = context_;
  context_.reset();
  EXPECT_FALSE(weak.expired());
  // Works on the device directly; a call to context() would open a second context and prove
  // nothing.
  auto x = claim(*device);
  auto out = x.interface.Out(1);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Write(Bytes{1}));
}

// Voluntary context switches so far of this process's threads named `name`: how often they
// went to sleep, so how often they woke up.
uint64_t switchesOf(const std::string& name) {
  uint64_t switches = 0;
  // Linux lists each thread of the process here as a directory of its own.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    // The kernel keeps at most 15 characters of a thread's name; "libusb-events" has 13 and so
    // compares whole.
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The match is anchored at the start of the line, so "nonvoluntary_ctxt_switches:" does not
      // count. The prefix is 24 characters long, and stoull skips the blank space after it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches += std::stoull(line.substr(24));
    }
  }
  return switches;
}

TEST_F(UsbTest, IdleEventThreadSleepsYetOpensAndItsEndArePrompt) {
  plug(usbemu::ReceiptPrinter());  // on the bus, not opened
  ASSERT_TRUE(context());
  // Gives the event thread time to start and reach its wait before the first count.
  std::this_thread::sleep_for(200ms);
  const uint64_t before = switchesOf("libusb-events");
  std::this_thread::sleep_for(1s);
  // Two wake-ups are tolerated. A thread that polled every 100 ms would show about ten in this
  // second.
  EXPECT_LE(switchesOf("libusb-events") - before, 2u) << "the idle event thread woke up";

  auto start = std::chrono::steady_clock::now();
  auto device = open(0x04b8, 0x0202);  // needs the event lock the sleeping thread holds
  ASSERT_TRUE(device);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  {
    // The scope returns the claim before the device is let go.
    auto x = claim(*device);
    auto out = x.interface.Out(1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Write(Bytes{1, 2}), 2u);
  }
  // The device holds a reference to the context, so it has to go first; otherwise the reset below
  // would not destroy the context and the timing would measure nothing.
  device.reset();

  start = std::chrono::steady_clock::now();
  context_.reset();  // interrupts the event thread's wait and joins it
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace quorvel::usb
