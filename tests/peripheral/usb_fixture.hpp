#pragma once
// Emulated devices with listed records, as the USB monitor would make them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peripheral/peripheral.hpp"
#include "peripheral/testing.hpp"
#include "support/emulated_usb.hpp"
#include "usb/usb.hpp"

namespace quorvel::peripheral::test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

class UsbPeripheralTest : public quorvel::test::EmulatedUsbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EmulatedUsbTest::SetUp());
    auto context = usb::Context::Open();
    ASSERT_TRUE(context) << context.error().Text();
    context_ = *context;
    SetTransferTimeouts({std::chrono::seconds(5), std::chrono::seconds(5)});
  }

  void TearDown() override {
    peripheral::Clear(list_);
    SetTransferTimeouts({});
    context_.reset();
    EmulatedUsbTest::TearDown();
  }

  struct Attached {
    usbemu::PluggedDevice plugged;
    std::shared_ptr<Peripheral> record;
  };

  // A record and the device it is listed with.
  struct Made {
    std::shared_ptr<Peripheral> record;
    std::shared_ptr<usb::Device> device;
  };

  // Plugs the device in and lists a record for it, opened by its ids (the first such device on
  // the bus, or the one at `address` when given).
  Attached attach(const usbemu::DeviceSpec& spec, std::string type, int address = 0) {
    auto plugged = bed_->Plug(spec);
    EXPECT_TRUE(plugged) << plugged.error().Text();
    Made made = makeRecord(spec, std::move(type), address);
    if (made.record) list_.Add(made.record, made.device);
    return Attached{plugged ? *plugged : usbemu::PluggedDevice{}, made.record};
  }

  Made makeRecord(const usbemu::DeviceSpec& spec, std::string type, int address = 0) {
    std::shared_ptr<usb::Device> device;
    auto found = context_->OpenDevices([&](const usb::DeviceDescriptor& d) {
      return d.vendorId == spec.vendorId && d.productId == spec.productId &&
             (address == 0 || d.deviceAddress == address);
    });
    EXPECT_FALSE(found.lastError);
    EXPECT_FALSE(found.devices.empty());
    if (found.devices.empty()) return {};
    device = found.devices.front();
    EXPECT_TRUE(device->SetAutoDetach(true));
    auto record = std::make_shared<Peripheral>();
    record->QuorvelUid = "q1";
    record->VendorId = fmt::format("{:04x}", spec.vendorId);
    record->ProductId = fmt::format("{:04x}", spec.productId);
    record->PeripheralUid = record->Uid();
    record->Type = std::move(type);
    record->Name = spec.manufacturer + " - " + spec.product;
    return Made{record, device};
  }

  std::vector<Bytes> writes(int id) const { return bed_->Writes(id); }

  std::shared_ptr<usb::Context> context_;  // goes before the testbed
  PeripheralList list_;  // the attached records and devices, as the monitor keeps them
};

}  // namespace quorvel::peripheral::test
