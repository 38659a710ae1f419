// A peripheral's command handler (peripheral::Action) on arbitrary requests, against emulated
// devices through the real libusb: a receipt printer, a label printer and a cash drawer, plus
// records of other types and one whose device is not attached. The process runs under the
// umockdev preload (LD_PRELOAD=libumockdev-preload.so.0).
//
// Input: byte 0 picks the record, byte 1 the device's mode and the drawer's next status byte,
// the rest is the request.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "peripheral/peripheral.hpp"
#include "peripheral/testing.hpp"
#include "usb/usb.hpp"
#include "usbemu/usbemu.hpp"

namespace peripheral = quorvel::peripheral;
namespace usbemu = quorvel::usbemu;
using quorvel::fuzz::Quoted;

namespace {

using Bytes = std::vector<uint8_t>;

struct Target {
  std::shared_ptr<peripheral::Peripheral> record;
  int device = 0;  // emulator id of the device the record reaches; 0: none
};

// The emulated bus and the records on it. Device numbers are never reused within a testbed, and
// each device keeps every transfer it took, so the world is rebuilt every kRounds inputs.
class World {
 public:
  static constexpr int kRounds = 128;

  World() {
    auto bed = usbemu::Testbed::Create();
    if (!bed)
      die("testbed: " + bed.error().Text() + " (run under LD_PRELOAD=libumockdev-preload.so.0)");
    bed_ = std::move(*bed);
    auto context = quorvel::usb::Context::Open();
    if (!context) die("USB context: " + context.error().Text());
    context_ = *context;

    auto drawer = attach(usbemu::CashDrawer(), "CASH_DRAWER");
    auto receipt = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
    auto label = attach(usbemu::LabelPrinter(), "BARCODE_PRINTER");
    targets_ = {drawer, receipt, label};
    for (const char* type : {"REGULAR_PRINTER", "", "cash_drawer"}) {
      auto other = std::make_shared<peripheral::Peripheral>(*label.record);
      other->Type = type;
      targets_.push_back({other, label.device});
    }
    // A printer the table knows whose device is not on the bus (nor listed).
    auto absent = std::make_shared<peripheral::Peripheral>(*receipt.record);
    absent->ProductId = "0e20";
    absent->PeripheralUid = absent->Uid();
    targets_.push_back({absent, 0});
  }

  ~World() {
    targets_.clear();
    peripheral::Clear(attached_);
    context_.reset();  // before the testbed
  }

  const Target& Pick(uint8_t selector) const { return targets_[selector % targets_.size()]; }
  usbemu::Testbed& Bed() { return *bed_; }
  const peripheral::PeripheralList& Attached() const { return attached_; }
  const Target& Drawer() const { return targets_[0]; }

 private:
  [[noreturn]] static void die(const std::string& why) {
    std::fprintf(stderr, "peripheral_action: %s\n", why.c_str());
    std::exit(1);
  }

  Target attach(const usbemu::DeviceSpec& spec, const char* type) {
    auto plugged = bed_->Plug(spec);
    if (!plugged) die("plug: " + plugged.error().Text());
    auto found = context_->OpenDevices([&](const quorvel::usb::DeviceDescriptor& d) {
      return d.vendorId == spec.vendorId && d.productId == spec.productId;
    });
    if (found.devices.empty())
      die(fmt::format("{:04x}:{:04x} not found", spec.vendorId, spec.productId));
    (void)found.devices.front()->SetAutoDetach(true);
    auto record = std::make_shared<peripheral::Peripheral>();
    record->QuorvelUid = "fuzz";
    record->VendorId = fmt::format("{:04x}", spec.vendorId);
    record->ProductId = fmt::format("{:04x}", spec.productId);
    record->PeripheralUid = record->Uid();
    record->Type = type;
    record->Name = spec.manufacturer + " - " + spec.product;
    attached_.Add(record, found.devices.front());
    return {record, plugged->id};
  }

  std::unique_ptr<usbemu::Testbed> bed_;
  std::shared_ptr<quorvel::usb::Context> context_;
  std::vector<Target> targets_;
  // The listed records and their devices, as the monitor keeps them.
  peripheral::PeripheralList attached_;
};

World* world = nullptr;
int rounds = 0;

// At exit, so that the testbed's directory goes too.
void dropWorld() {
  delete world;
  world = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Stalls end at once; a read with no answer gives up soon.
  peripheral::SetTransferTimeouts({std::chrono::milliseconds(500), std::chrono::milliseconds(50)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (world == nullptr || ++rounds % World::kRounds == 0) {
    const bool first = world == nullptr;
    delete world;
    world = new World();
    if (first) std::atexit(dropWorld);
  }
  const uint8_t selector = size > 0 ? data[0] : 0;
  const uint8_t control = size > 1 ? data[1] : 0;
  const std::string request(
      quorvel::fuzz::AsText(data + std::min<size_t>(size, 2), size - std::min<size_t>(size, 2)));
  const Target& target = world->Pick(selector);
  const peripheral::Peripheral& record = *target.record;
  const bool stall = (control & 0x0f) == 0x0f;

  usbemu::Testbed& bed = world->Bed();
  if (target.device != 0) {
    (void)bed.SetMode(target.device, stall ? usbemu::Mode::Stall : usbemu::Mode::Normal);
  }
  // The drawer's next status read: closed, open or something else.
  const uint8_t status = (control & 0x30) == 0x10 ? 0x80 : (control & 0x30) == 0x20 ? 0x42 : 0x00;
  if (&target == &world->Drawer() && request == "status" && !stall) {
    (void)bed.QueueAnswer(target.device, 0x81, {status});
  }

  const size_t before = target.device != 0 ? bed.Writes(target.device).size() : 0;
  const quorvel::ActionResult result = peripheral::Action(world->Attached(), record, request);
  const auto writes = target.device != 0 ? bed.Writes(target.device) : std::vector<Bytes>{};
  const std::string what = record.Type + " " + Quoted(request) + " -> " + Quoted(result.reply) +
                           (result.error ? " (" + result.error->Text() + ")" : "");

  if (target.device == 0) {
    FUZZ_CHECK(result.reply.empty() && result.error, what);
    return 0;
  }
  if (stall) {
    FUZZ_CHECK(result.reply != "OK" && result.reply != "open" && result.reply != "closed", what);
    return 0;
  }
  if (record.Type == "CASH_DRAWER") {
    if (request == "open") {
      FUZZ_CHECK(result.reply == "OK" && !result.error, what);
      FUZZ_CHECK(writes.size() == before + 1 && writes.back() == Bytes({0x5E, 0x48, 0x48}), what);
      return 0;
    }
    FUZZ_CHECK(writes.size() == before, what);
    if (request == "status") {
      const char* expected = status == 0x80 ? "open" : status == 0x00 ? "closed" : "";
      FUZZ_CHECK(result.reply == expected && bool(result.error) == (status == 0x42), what);
    } else {
      FUZZ_CHECK(result.reply.empty() && !result.error, what);
    }
    return 0;
  }
  if (record.CanPrint()) {
    // Byte for byte, in one transfer; an empty request moves nothing and is an error.
    FUZZ_CHECK(writes.size() == before + 1, what);
    FUZZ_CHECK(writes.back() == Bytes(request.begin(), request.end()), what);
    FUZZ_CHECK(result.reply == (request.empty() ? "" : "OK"), what);
    FUZZ_CHECK(bool(result.error) == request.empty(), what);
    return 0;
  }
  FUZZ_CHECK(result.reply.empty() && !result.error && writes.size() == before, what);
  return 0;
}
