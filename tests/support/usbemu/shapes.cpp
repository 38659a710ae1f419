// Printers as shops have them. Each shape follows the descriptor set its maker documents or its
// users post (`lsusb -v`); the source is written beside it. Endpoint addresses, classes and
// packet sizes are as published; where ids vary within a range the source says so.

#include <array>

#include "usbemu/usbemu.hpp"

namespace quorvel::usbemu {
namespace {

// answerControl compares against this same value: GET_PORT_STATUS is answered only for an active
// setting of this class.
constexpr uint8_t kPrinterClass = 0x07;
constexpr uint8_t kVendorClass = 0xff;
// One answer for each DLE EOT n, read by submit at index n - 1. Bit 0x08 of the first byte, which
// submit reads as offline, is clear in 0x12, so ESC p drawer pulses are executed.
constexpr std::array<uint8_t, 4> kRealtimeReady{0x12, 0x12, 0x12, 0x12};

// The endpoint order given here is kept and matters: a real-time status answer goes out on the
// first IN endpoint of the setting.
InterfaceSpec setting(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t sub, uint8_t proto,
                      std::vector<EndpointSpec> endpoints) {
  InterfaceSpec i;
  i.number = number;
  i.alternate = alternate;
  i.interfaceClass = cls;
  i.subClass = sub;
  i.protocol = proto;
  i.endpoints = std::move(endpoints);
  return i;
}

// Fills the interface list rather than the flat fields, so InterfacesOf returns it as it stands.
// Port status, real-time status and device class are left for the caller to set where a shape
// needs them.
DeviceSpec device(uint16_t vid, uint16_t pid, std::string manufacturer, std::string product,
                  std::vector<InterfaceSpec> interfaces) {
  DeviceSpec s;
  s.vendorId = vid;
  s.productId = pid;
  s.manufacturer = std::move(manufacturer);
  s.product = std::move(product);
  s.interfaces = std::move(interfaces);
  return s;
}

// Each block completes its spec before the push_back that stores it. The first string is also the
// kind that SpecForKind takes, so it has to be unique and renaming it changes what control
// commands accept.
std::vector<Shape> makeShapes() {
  std::vector<Shape> shapes;

  {
    DeviceSpec s =
        device(0x04b8, 0x0202, "EPSON", "TM-T88V Receipt",
               {setting(0, 0, kVendorClass, 0x00, 0x00, {{0x01, kBulk, 64}, {0x82, kBulk, 64}})});
    // No portStatus is set, as a vendor-class interface stalls that request anyway. The printer's
    // state can still be read with DLE EOT, sent to 0x01 and answered on 0x82.
    s.realtimeStatus = kRealtimeReady;
    shapes.push_back({"vendor-receipt-printer",
                      "Epson TM-T88V set to its vendor-defined USB class (the TM-T88V technical "
                      "reference's USB interface settings; lsusb -v as its users post it)",
                      s});
  }
  {
    DeviceSpec s =
        device(0x154f, 0x154f, "SNBC", "Receipt Printer",
               {setting(0, 0, kVendorClass, 0x00, 0x00, {{0x01, kBulk, 64}, {0x82, kBulk, 64}})});
    // This goes into the device descriptor itself, apart from the class in the interface
    // descriptor.
    s.deviceClass = kVendorClass;
    s.realtimeStatus = kRealtimeReady;
    shapes.push_back({"vendor-device-receipt-printer",
                      "a receipt printer in its maker's vendor-specific driver mode, vendor class "
                      "at device level (bDeviceClass 255) as well as at its interface; ids of "
                      "the SNBC range",
                      s});
  }
  {
    // IN before OUT, and OUT at 0x03.
    DeviceSpec s =
        device(0x0416, 0x5011, "", "POS58 Printer",
               {setting(0, 0, kPrinterClass, 0x01, 0x02, {{0x81, kBulk, 64}, {0x03, kBulk, 64}})});
    // This printer reports its state both ways: port status over the control endpoint, and DLE EOT
    // sent to 0x03 and answered on 0x81. Its empty manufacturer gives string index 0.
    s.portStatus = 0x18;
    s.realtimeStatus = kRealtimeReady;
    shapes.push_back({"pos58-receipt-printer",
                      "generic 58 mm ESC/POS printer on a Winbond controller, 0416:5011 (lsusb -v "
                      "of such printers; python-escpos documents in_ep=0x81, out_ep=0x03)",
                      s});
  }
  {
    DeviceSpec s =
        device(0x04f9, 0x2042, "Brother", "QL-700",
               {setting(0, 0, kPrinterClass, 0x01, 0x02, {{0x81, kBulk, 64}, {0x02, kBulk, 64}})});
    // With no realtimeStatus set, a DLE EOT sent to this printer is recorded as ordinary print
    // data and gets no answer.
    s.portStatus = 0x18;
    shapes.push_back({"ql-label-printer",
                      "Brother QL-700 label printer, 04f9:2042 (lsusb -v as posted by users of "
                      "the brother_ql tools: printer class 7/1/2, bulk IN 0x81, bulk OUT 0x02)",
                      s});
  }
  {
    // The printer at interface 1, behind the scanner; high speed.
    DeviceSpec s =
        device(0x04b8, 0x0883, "EPSON", "XP-Series",
               {setting(0, 0, kVendorClass, 0xff, 0xff, {{0x81, kBulk, 512}, {0x02, kBulk, 512}}),
                setting(1, 0, kPrinterClass, 0x01, 0x02, {{0x03, kBulk, 512}, {0x84, kBulk, 512}}),
                setting(2, 0, 0x08, 0x06, 0x50, {{0x05, kBulk, 512}, {0x86, kBulk, 512}})});
    // Only wIndex 1 gets this byte; asking interface 0 or 2 stalls, so a host that assumes
    // interface 0 learns nothing.
    s.portStatus = 0x18;
    shapes.push_back({"aio-printer",
                      "Epson inkjet all-in-one (lsusb -v of the XP/Stylus all-in-ones: interface "
                      "0 the scanner, vendor class 255/255/255; interface 1 the printer, 7/1/2; "
                      "interface 2 the card reader, mass storage 8/6/80; 512-byte bulk packets); "
                      "ids of the 04b8:08xx range",
                      s});
  }
  {
    // Six settings make five interfaces, since 1/0 and 1/1 share a number. With 13 endpoints the
    // configuration is 9 + 6 * 9 + 13 * 7 = 154 bytes long. The two settings of interface 1 use
    // the same endpoint addresses, so transfers work in either.
    DeviceSpec s = device(
        0x03f0, 0x5417, "HP", "LaserJet MFP",
        {setting(0, 0, kVendorClass, 0xcc, 0x00,
                 {{0x01, kBulk, 512}, {0x81, kBulk, 512}, {0x82, kInterrupt, 8}}),
         setting(1, 0, kPrinterClass, 0x01, 0x02, {{0x03, kBulk, 512}, {0x83, kBulk, 512}}),
         setting(1, 1, kPrinterClass, 0x01, 0x03, {{0x03, kBulk, 512}, {0x83, kBulk, 512}}),
         setting(2, 0, kVendorClass, 0x04, 0x01, {{0x04, kBulk, 512}, {0x85, kBulk, 512}}),
         setting(3, 0, kPrinterClass, 0x01, 0x04, {{0x06, kBulk, 512}, {0x86, kBulk, 512}}),
         setting(4, 0, kPrinterClass, 0x01, 0x04, {{0x07, kBulk, 512}, {0x87, kBulk, 512}})});
    // Interfaces 1, 3 and 4 are all of the printer class and each answers with this byte; 0 and 2
    // stall.
    s.portStatus = 0x18;
    shapes.push_back({"hp-mfp",
                      "HP LaserJet/OfficeJet multifunction printer (lsusb -v in HPLIP and "
                      "ipp-usb reports: interface 0 vendor 255/204/0 for the toolbox; interface 1 "
                      "the printer, 7/1/2 with a 7/1/3 (IEEE 1284.4) setting; interface 2 vendor "
                      "255/4/1 for the scanner; interfaces 3 and 4 IPP over USB, 7/1/4; "
                      "512-byte packets); ids illustrative",
                      s});
  }
  {
    // Setting 0 has no IN endpoint: the bidirectional setting brings its own.
    DeviceSpec s =
        device(0x067b, 0x2305, "Prolific Technology Inc.", "IEEE-1284 Controller",
               {setting(0, 0, kPrinterClass, 0x01, 0x01, {{0x02, kBulk, 64}}),
                setting(0, 1, kPrinterClass, 0x01, 0x02, {{0x02, kBulk, 64}, {0x83, kBulk, 64}}),
                setting(0, 2, kPrinterClass, 0x01, 0x03,
                        {{0x02, kBulk, 64}, {0x83, kBulk, 64}, {0x81, kInterrupt, 8}})});
    // All three settings are of the printer class, so port status is answered even in the OUT-only
    // one.
    s.portStatus = 0x18;
    // In setting 0 a DLE EOT is taken and counted but gets no answer, for want of an IN endpoint.
    // In settings 1 and 2 the answer comes on 0x83; in setting 2 that holds only because 0x83 is
    // listed before the interrupt endpoint 0x81.
    s.realtimeStatus = kRealtimeReady;  // the receipt printer behind it
    shapes.push_back({"parallel-adapter",
                      "USB-to-parallel adapter on a Prolific PL-2305, 067b:2305 (lsusb -v of "
                      "these cables: one interface with settings 7/1/1 OUT only, 7/1/2 with bulk "
                      "IN, 7/1/3 with an interrupt IN as well), a receipt printer behind it",
                      s});
  }
  return shapes;
}

}  // namespace

const std::vector<Shape>& Shapes() {
  // Built once, on the first call, and the language makes that safe across threads. The list is
  // const and lives until the process exits, so callers may hold references into it.
  static const std::vector<Shape> shapes = makeShapes();
  return shapes;
}

}  // namespace quorvel::usbemu
