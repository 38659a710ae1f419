// The emulator's whole descriptor sets, through plain libusb: what the host sees of each shape,
// and the device as strict as usbfs about settings and as printers are about their requests.

#include <set>

#include <gtest/gtest.h>
#include <libusb.h>

#include "support/emulated_usb.hpp"
#include "usbemu/control.hpp"
#include "usbemu/descriptors.hpp"
#include "usbemu/usbemu.hpp"

namespace quorvel::usbemu {
namespace {

using Bytes = std::vector<uint8_t>;

class UsbemuShapesTest : public test::EmulatedUsbTest {
 protected:
  void SetUp() override {
    EmulatedUsbTest::SetUp();
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) libusb_close(handle_);
    if (ctx_ != nullptr) libusb_exit(ctx_);
    EmulatedUsbTest::TearDown();
  }

  PluggedDevice plug(const DeviceSpec& spec) {
    auto plugged = bed_->Plug(spec);
    EXPECT_TRUE(plugged) << plugged.error().Text();
    return plugged ? *plugged : PluggedDevice{};
  }
  DeviceSpec shape(const std::string& kind) {
    auto spec = SpecForKind(kind);
    EXPECT_TRUE(spec) << kind;
    return spec ? *spec : DeviceSpec{};
  }
  libusb_device_handle* open(const DeviceSpec& spec) {
    handle_ = libusb_open_device_with_vid_pid(ctx_, spec.vendorId, spec.productId);
    EXPECT_NE(handle_, nullptr);
    return handle_;
  }
  int write(uint8_t endpoint, Bytes data) {
    int moved = 0;
    return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()),
                                &moved, 1000);
  }
  // GET_PORT_STATUS with this wIndex: the byte, or the libusb error (negative).
  int portStatus(uint16_t index) {
    uint8_t byte = 0;
    int rc = libusb_control_transfer(handle_, 0xa1, 0x01, 0, index, &byte, 1, 1000);
    return rc == 1 ? byte : rc;
  }

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

// What the host reads of each shape is what the shape says: every setting of every interface in
// descriptor order, with its class, protocol and endpoints, and the device's own class.
TEST_F(UsbemuShapesTest, HostSeesEveryShapeAsItsDescriptorsSay) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.kind + ": " + s.source);
    ASSERT_FALSE(s.source.empty());
    auto plugged = plug(s.spec);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_device* found = nullptr;
    for (ssize_t d = 0; d < n; ++d) {
      if (libusb_get_device_address(list[d]) == plugged.deviceAddress) found = list[d];
    }
    ASSERT_NE(found, nullptr);
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(found, &dd), 0);
    EXPECT_EQ(dd.bDeviceClass, s.spec.deviceClass);
    EXPECT_EQ(dd.idVendor, s.spec.vendorId);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(found, &config), 0);
    std::vector<InterfaceSpec> seen;
    std::set<uint8_t> numbers;
    for (const InterfaceSpec& i : s.spec.interfaces)
      numbers.insert(i.number);
    EXPECT_EQ(config->bNumInterfaces, numbers.size());
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
        const libusb_interface_descriptor& d = config->interface[i].altsetting[a];
        InterfaceSpec got;
        got.number = d.bInterfaceNumber;
        got.alternate = d.bAlternateSetting;
        got.interfaceClass = d.bInterfaceClass;
        got.subClass = d.bInterfaceSubClass;
        got.protocol = d.bInterfaceProtocol;
        for (int e = 0; e < d.bNumEndpoints; ++e) {
          got.endpoints.push_back({d.endpoint[e].bEndpointAddress,
                                   static_cast<uint8_t>(d.endpoint[e].bmAttributes & 3),
                                   d.endpoint[e].wMaxPacketSize});
        }
        seen.push_back(got);
      }
    }
    libusb_free_config_descriptor(config);
    EXPECT_EQ(libusb_get_device_speed(found),
              HighSpeed(s.spec) ? LIBUSB_SPEED_HIGH : LIBUSB_SPEED_FULL);
    libusb_free_device_list(list, 1);
    ASSERT_EQ(seen.size(), s.spec.interfaces.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const InterfaceSpec& want = s.spec.interfaces[i];
      EXPECT_EQ(seen[i].number, want.number);
      EXPECT_EQ(seen[i].alternate, want.alternate);
      EXPECT_EQ(seen[i].interfaceClass, want.interfaceClass);
      EXPECT_EQ(seen[i].subClass, want.subClass);
      EXPECT_EQ(seen[i].protocol, want.protocol);
      ASSERT_EQ(seen[i].endpoints.size(), want.endpoints.size());
      for (size_t e = 0; e < want.endpoints.size(); ++e) {
        EXPECT_EQ(seen[i].endpoints[e].address, want.endpoints[e].address);
        EXPECT_EQ(seen[i].endpoints[e].attributes, want.endpoints[e].attributes);
        EXPECT_EQ(seen[i].endpoints[e].maxPacketSize, want.endpoints[e].maxPacketSize);
      }
    }
    ASSERT_TRUE(bed_->Unplug(plugged.id));
  }
}

// Interfaces may come in any order of numbers, as some devices list them.
TEST_F(UsbemuShapesTest, InterfacesInAnyOrderAndTheDescriptorSetFromAPlugLine) {
  // A kind's strings with other ids and its interfaces replaced by the if= ones.
  Testbed* bed = bed_.get();
  bool quit = false;
  EXPECT_EQ(RunControlCommand(*bed,
                              "plug cash-drawer 04b8:0e20 class=0 if=1.0:07/01/02:03b512,84b512 "
                              "if=0.0:ff/ff/ff:81b512,02b512 if=1.1:07/01/04: port=18",
                              quit)
                .rfind("ok ", 0),
            0u);
  EXPECT_EQ(
      RunControlCommand(*bed, "plug cash-drawer if=1.0:07/01/02:03x512", quit).rfind("error", 0),
      0u);
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx_, 0x04b8, 0x0e20);
  ASSERT_NE(h, nullptr);
  handle_ = h;
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  // As plugged: interface 1 first, both its settings together though given apart.
  EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceNumber, 1);
  ASSERT_EQ(config->interface[0].num_altsetting, 2);
  EXPECT_EQ(config->interface[0].altsetting[1].bInterfaceProtocol, 4);
  EXPECT_EQ(config->interface[0].altsetting[1].bNumEndpoints, 0);
  EXPECT_EQ(config->interface[0].altsetting[0].endpoint[0].wMaxPacketSize, 512);
  EXPECT_EQ(config->interface[1].altsetting[0].bInterfaceNumber, 0);
  EXPECT_EQ(config->interface[1].altsetting[0].bInterfaceClass, 0xff);
  libusb_free_config_descriptor(config);
  ASSERT_EQ(libusb_claim_interface(h, 1), 0);
  EXPECT_EQ(write(0x03, {0x1b, 0x40}), 0);
  EXPECT_EQ(write(0x02, {0x00}), 0);  // usbfs claims interface 0 on its own
  const std::string id = std::to_string(bed->Devices().front().id);
  EXPECT_EQ(RunControlCommand(*bed, "writes " + id + " 03", quit), "ok 1 1b40");
  EXPECT_EQ(RunControlCommand(*bed, "writes " + id, quit), "ok 2 1b40 00");
  EXPECT_EQ(portStatus(1), 0x18);
}

// A transfer on an endpoint of a setting that is not active fails, as on usbfs; selecting the
// setting makes it usable, and the real-time answer comes on that setting's IN endpoint.
TEST_F(UsbemuShapesTest, EndpointsOfAnInactiveSettingRefuseTransfers) {
  const DeviceSpec adapter = shape("parallel-adapter");
  auto plugged = plug(adapter);
  ASSERT_NE(open(adapter), nullptr);
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  uint8_t byte = 0;
  int moved = 0;
  // Setting 0 (unidirectional) has no 0x83.
  EXPECT_NE(libusb_bulk_transfer(handle_, 0x83, &byte, 1, &moved, 200), 0);
  EXPECT_EQ(write(0x02, {'a'}), 0);
  EXPECT_EQ(write(0x02, {0x10, 0x04, 0x01}), 0);  // a real-time request with no way back
  EXPECT_NE(libusb_bulk_transfer(handle_, 0x83, &byte, 1, &moved, 200), 0);

  ASSERT_EQ(libusb_set_interface_alt_setting(handle_, 0, 1), 0);  // 7/1/2: bidirectional
  EXPECT_EQ(write(0x02, {0x10, 0x04, 0x04}), 0);
  ASSERT_EQ(libusb_bulk_transfer(handle_, 0x83, &byte, 1, &moved, 1000), 0);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(byte, 0x12);
  EXPECT_EQ(bed_->RealtimeRequests(plugged.id), 2);
  EXPECT_EQ(libusb_set_interface_alt_setting(handle_, 0, 7), LIBUSB_ERROR_NOT_FOUND)
      << "a setting the device does not have";
  // The interrupt endpoint of setting 2 is not there in setting 1.
  EXPECT_NE(libusb_interrupt_transfer(handle_, 0x81, &byte, 1, &moved, 200), 0);
  EXPECT_EQ(bed_->Writes(plugged.id), std::vector<Bytes>{{'a'}});
  EXPECT_EQ(bed_->WritesTo(plugged.id, 0x02), std::vector<Bytes>{{'a'}});
  EXPECT_TRUE(bed_->WritesTo(plugged.id, 0x01).empty());
}

// GET_PORT_STATUS is a printer-class request: answered on a class-7 interface named by its plain
// number in wIndex; any other interface or form stalls.
TEST_F(UsbemuShapesTest, PortStatusOnlyOnAPrinterInterfaceByItsPlainNumber) {
  struct Case {
    std::string kind;
    uint16_t index;
    int answer;  // the byte, or a libusb error
  };
  const std::vector<Case> cases{
      {"aio-printer", 1, 0x18},                    // the printer at interface 1
      {"aio-printer", 0, LIBUSB_ERROR_PIPE},       // the scanner
      {"aio-printer", 0x0100, LIBUSB_ERROR_PIPE},  // GET_DEVICE_ID's form of interface 1
      {"hp-mfp", 1, 0x18},
      {"hp-mfp", 3, 0x18},  // IPP over USB is a printer-class interface as well
      {"hp-mfp", 2, LIBUSB_ERROR_PIPE},
      {"vendor-receipt-printer", 0, LIBUSB_ERROR_PIPE},
      {"receipt-printer", 0, 0x18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " wIndex " + std::to_string(c.index));
    const DeviceSpec spec = shape(c.kind);
    auto plugged = plug(spec);
    ASSERT_NE(open(spec), nullptr);
    EXPECT_EQ(portStatus(c.index), c.answer);
    libusb_close(handle_);
    handle_ = nullptr;
    ASSERT_TRUE(bed_->Unplug(plugged.id));
  }
}

}  // namespace
}  // namespace quorvel::usbemu
