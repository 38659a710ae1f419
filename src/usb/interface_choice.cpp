#include "usb/interface_choice.hpp"

#include <algorithm>
#include <iterator>

namespace quorvel::usb {
namespace {

bool rawPrinterSetting(const SettingFacts& s) {
  return s.interfaceClass == kPrinterInterfaceClass && s.protocol != kPrinterIppOverUsb;
}

bool isPrinterInterface(const std::vector<SettingFacts>& settings, uint8_t interface) {
  return std::any_of(settings.begin(), settings.end(), [&](const SettingFacts& s) {
    return s.interface == interface && rawPrinterSetting(s);
  });
}

}  // namespace

std::optional<InterfaceChoice> ChooseInterface(const std::vector<SettingFacts>& settings) {
  const bool hasZero = std::any_of(settings.begin(), settings.end(),
                                   [](const SettingFacts& s) { return s.interface == 0; });
  std::optional<uint8_t> chosen;
  if (hasZero && isPrinterInterface(settings, 0)) {
    chosen = 0;
  } else {
    // The lowest-numbered printer interface, whatever the order of the descriptors.
    for (const SettingFacts& s : settings) {
      if (rawPrinterSetting(s) && (!chosen || s.interface < *chosen)) chosen = s.interface;
    }
  }
  if (!chosen && hasZero) chosen = 0;  // no printer interface at all: a vendor-class device
  if (!chosen) return std::nullopt;

  std::vector<SettingFacts> own;
  std::copy_if(settings.begin(), settings.end(), std::back_inserter(own),
               [&](const SettingFacts& s) { return s.interface == *chosen; });
  for (const SettingFacts& s : own) {
    if (rawPrinterSetting(s) && s.protocol == kPrinterBidirectional) {
      return InterfaceChoice{*chosen, s.alternate};
    }
  }
  for (const SettingFacts& s : own) {
    const bool ipp = s.interfaceClass == kPrinterInterfaceClass && s.protocol == kPrinterIppOverUsb;
    if (s.alternate == 0 && !ipp) return InterfaceChoice{*chosen, 0};
  }
  // Setting 0 speaks IPP over USB: the first setting that takes raw bytes, or none at all.
  for (const SettingFacts& s : own) {
    if (rawPrinterSetting(s)) return InterfaceChoice{*chosen, s.alternate};
  }
  return std::nullopt;
}

}  // namespace quorvel::usb
