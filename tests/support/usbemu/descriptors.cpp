/*
 * Turns a DeviceSpec into the descriptor bytes an emulated USB device shows its host, builds a few
 * ready-made specs, and converts bytes to and from hex text. Testbed::Plug puts the hex of
 * DescriptorsAttribute into the sysfs record, while the control endpoint answers from
 * DeviceDescriptorBytes, so both views share one builder. InterfacesOf settles the two ways a spec
 * can state its interfaces. Nothing here keeps state or takes a lock.
 */
#include "usbemu/descriptors.hpp"

#include <cctype>
#include <set>

namespace quorvel::usbemu {
namespace {

uint8_t lo(uint16_t v) {
  return static_cast<uint8_t>(v & 0xff);
}
uint8_t hi(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}

}  // namespace

// A string index of 0 tells the host there is no such string. This has to agree with
// stringDescriptor in testbed.cpp, which knows no index for an empty manufacturer or product.
std::vector<uint8_t> DeviceDescriptorBytes(const DeviceSpec& spec) {
  return {18,
          1,  // DEVICE
          0x00,
          0x02,  // USB 2.0
          spec.deviceClass,
          spec.deviceSubClass,
          spec.deviceProtocol,
          64,  // control endpoint packet size
          lo(spec.vendorId),
          hi(spec.vendorId),
          lo(spec.productId),
          hi(spec.productId),
          0x00,
          0x01,  // device release 1.00
          spec.manufacturer.empty() ? uint8_t{0} : kManufacturerIndex,
          spec.product.empty() ? uint8_t{0} : kProductIndex,
          0,  // no serial number
          1};
}

// An explicit interface list wins, and the flat interfaceClass and endpoints are then ignored.
// Otherwise those two make a single interface whose other fields keep InterfaceSpec's defaults.
std::vector<InterfaceSpec> InterfacesOf(const DeviceSpec& spec) {
  if (!spec.interfaces.empty()) return spec.interfaces;
  InterfaceSpec only;
  only.interfaceClass = spec.interfaceClass;
  only.endpoints = spec.endpoints;
  return {only};
}

std::vector<uint8_t> DescriptorsAttribute(const DeviceSpec& spec) {
  std::vector<uint8_t> bytes = DeviceDescriptorBytes(spec);
  const std::vector<InterfaceSpec> interfaces = InterfacesOf(spec);
  std::set<uint8_t> numbers;
  // The header carries the length of the whole configuration, so it is summed first: 9 bytes for
  // the header, 9 for each setting, 7 for each endpoint. ReceiptPrinter gives 9 + 9 + 14 = 32,
  // written as 0x20, 0x00.
  size_t total = 9;
  for (const InterfaceSpec& i : interfaces) {
    // Alternate settings share a number, so the set counts interfaces, not settings.
    numbers.insert(i.number);
    total += 9 + 7 * i.endpoints.size();
  }
  const std::vector<uint8_t> config{9,
                                    2,
                                    lo(static_cast<uint16_t>(total)),
                                    hi(static_cast<uint16_t>(total)),
                                    static_cast<uint8_t>(numbers.size()),
                                    1 /* value */,
                                    0,
                                    0xc0 /* self-powered */,
                                    50};
  bytes.insert(bytes.end(), config.begin(), config.end());
  // The settings of one interface follow each other, as hosts read them; the interfaces come in
  // the order they first appear.
  std::vector<const InterfaceSpec*> grouped;
  // Settings listed as 0/0, 1/0, 0/1 (number/alternate) come out as 0/0, 0/1, 1/0. The pointers
  // refer into `interfaces`, which must stay unchanged until the bytes are written.
  for (const InterfaceSpec& first : interfaces) {
    bool seen = false;
    for (const InterfaceSpec* g : grouped)
      seen = seen || g->number == first.number;
    if (seen) continue;
    for (const InterfaceSpec& same : interfaces) {
      if (same.number == first.number) grouped.push_back(&same);
    }
  }
  for (const InterfaceSpec* setting : grouped) {
    const InterfaceSpec& i = *setting;
    const std::vector<uint8_t> interface {
      9, 4, i.number, i.alternate,
          static_cast<uint8_t>(i.endpoints.size()), i.interfaceClass, i.subClass, i.protocol, 0
    };
    bytes.insert(bytes.end(), interface.begin(), interface.end());
    for (const EndpointSpec& e : i.endpoints) {
      const uint8_t interval = e.attributes == kInterrupt ? 10 : 0;
      const std::vector<uint8_t> endpoint{
          7, 5, e.address, e.attributes, lo(e.maxPacketSize), hi(e.maxPacketSize), interval};
      bytes.insert(bytes.end(), endpoint.begin(), endpoint.end());
    }
  }
  return bytes;
}

// One bulk endpoint above 64 bytes in any setting, active or not, is enough. Plug then writes
// speed 480 instead of 12.
bool HighSpeed(const DeviceSpec& spec) {
  for (const InterfaceSpec& i : InterfacesOf(spec)) {
    for (const EndpointSpec& e : i.endpoints) {
      if (e.attributes == kBulk && e.maxPacketSize > 64) return true;
    }
  }
  return false;
}

DeviceSpec ReceiptPrinter() {
  DeviceSpec s;
  s.vendorId = 0x04b8;
  s.productId = 0x0202;
  s.manufacturer = "EPSON";
  s.product = "TM-T88V Receipt";
  s.interfaceClass = 0x07;  // printer
  s.endpoints = {{0x01, kBulk, 64}, {0x82, kBulk, 64}};
  s.portStatus = 0x18;                                                // selected, no error
  s.realtimeStatus = std::array<uint8_t, 4>{0x12, 0x12, 0x12, 0x12};  // ready
  return s;
}

DeviceSpec LabelPrinter() {
  DeviceSpec s;
  s.vendorId = 0x0a5f;
  s.productId = 0x011c;
  s.manufacturer = "Zebra Technologies";
  s.product = "ZTC GK420d";
  s.interfaceClass = 0x07;
  s.endpoints = {{0x01, kBulk, 64}, {0x81, kBulk, 64}};
  s.portStatus = 0x18;  // no DLE EOT: it speaks another command language
  return s;
}

DeviceSpec CashDrawer() {
  DeviceSpec s;
  s.vendorId = 0x06e5;
  s.productId = 0x0001;
  s.manufacturer = "APG Cash Drawer";
  s.product = "USB Cash Drawer";
  s.interfaceClass = 0xff;
  s.endpoints = {{0x81, kInterrupt, 8}, {0x02, kInterrupt, 8}};
  // Reads on 0x81 complete at once with this byte, time after time, unless a queued answer comes
  // first.
  s.standingAnswers[0x81] = {0x00};
  return s;
}

DeviceSpec CashDrawerTwoIn() {
  DeviceSpec s = CashDrawer();
  s.endpoints = {{0x81, kInterrupt, 8}, {0x02, kInterrupt, 8}, {0x83, kInterrupt, 8}};
  // With no standing answer, a read on either IN endpoint stays pending until a test queues or
  // sets one.
  s.standingAnswers.clear();
  return s;
}

DeviceSpec InOnlyPrinter() {
  DeviceSpec s = ReceiptPrinter();
  // No setting has an OUT endpoint, so submit refuses OUT transfers with ENOENT.
  s.endpoints = {{0x81, kBulk, 64}};
  return s;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

// Takes digits of either case and is all or nothing: one bad digit fails the whole text. "1B"
// gives 1 << 4 | 11 = 27, and an empty text gives no bytes.
Result<std::vector<uint8_t>> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) return Fail("odd number of hex digits: " + text);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int h = digit(text[i]);
    int l = digit(text[i + 1]);
    if (h < 0 || l < 0) return Fail("not a hex text: " + text);
    bytes.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return bytes;
}

}  // namespace quorvel::usbemu
