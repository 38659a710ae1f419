#pragma once
// Which interface of a device, in which alternate setting, the daemon talks to. Pure: it sees
// the settings as the configuration descriptor lists them.

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::usb {

inline constexpr uint8_t kPrinterInterfaceClass = 0x07;
// Printer class protocols: 1 unidirectional, 2 bidirectional, 3 IEEE 1284.4, 4 IPP over USB.
inline constexpr uint8_t kPrinterBidirectional = 0x02;
inline constexpr uint8_t kPrinterIppOverUsb = 0x04;

// One alternate setting of one interface.
struct SettingFacts {
  uint8_t interface = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0;
  uint8_t protocol = 0;
};

struct InterfaceChoice {
  uint8_t interface = 0;
  uint8_t alternate = 0;

  bool operator==(const InterfaceChoice&) const = default;
};

// Interface 0, unless it is no printer interface and another one is: then the first printer
// interface (lowest number). A printer interface has a class-7 setting that takes raw bytes (not
// IPP over USB). Within it the bidirectional setting when there is one (its IN endpoint carries
// status), else setting 0, never an IPP over USB setting while another one exists. A device
// without interface 0 has no choice.
std::optional<InterfaceChoice> ChooseInterface(const std::vector<SettingFacts>& settings);

}  // namespace quorvel::usb
