// Which interface and setting the daemon talks to, from the settings a device lists.

#include <gtest/gtest.h>

#include "usb/interface_choice.hpp"

namespace quorvel::usb {
namespace {

struct Case {
  const char* shape;
  std::vector<SettingFacts> settings;  // interface, setting, class, protocol
  std::optional<InterfaceChoice> chosen;
};

TEST(ChooseInterface, PrinterInterfaceAndItsBidirectionalSetting) {
  const std::vector<Case> cases{
      {"receipt printer, printer class", {{0, 0, 0x07, 2}}, InterfaceChoice{0, 0}},
      {"receipt printer, vendor class", {{0, 0, 0xff, 0}}, InterfaceChoice{0, 0}},
      {"cash drawer", {{0, 0, 0xff, 0}}, InterfaceChoice{0, 0}},
      {"all-in-one: scanner, printer, card reader",
       {{0, 0, 0xff, 0xff}, {1, 0, 0x07, 2}, {2, 0, 0x08, 0x50}},
       InterfaceChoice{1, 0}},
      {"interfaces listed from the highest number",
       {{2, 0, 0x07, 2}, {1, 0, 0x07, 1}, {0, 0, 0xff, 0}},
       InterfaceChoice{1, 0}},
      {"multifunction with IPP over USB",
       {{0, 0, 0xff, 0},
        {1, 0, 0x07, 2},
        {1, 1, 0x07, 3},
        {2, 0, 0xff, 1},
        {3, 0, 0x07, 4},
        {4, 0, 0x07, 4}},
       InterfaceChoice{1, 0}},
      {"IPP over USB ahead of the raw printer interface",
       {{0, 0, 0xff, 0}, {1, 0, 0x07, 4}, {2, 0, 0x07, 2}},
       InterfaceChoice{2, 0}},
      {"only IPP over USB besides a vendor interface 0",
       {{0, 0, 0xff, 0}, {1, 0, 0x07, 4}},
       InterfaceChoice{0, 0}},
      {"interface 0 a printer too: it stays",
       {{0, 0, 0x07, 1}, {1, 0, 0x07, 2}},
       InterfaceChoice{0, 0}},
      {"parallel adapter: unidirectional, bidirectional, 1284.4",
       {{0, 0, 0x07, 1}, {0, 1, 0x07, 2}, {0, 2, 0x07, 3}},
       InterfaceChoice{0, 1}},
      {"settings listed from the highest",
       {{0, 2, 0x07, 3}, {0, 1, 0x07, 2}, {0, 0, 0x07, 1}},
       InterfaceChoice{0, 1}},
      {"no bidirectional setting: setting 0",
       {{0, 0, 0x07, 1}, {0, 1, 0x07, 3}},
       InterfaceChoice{0, 0}},
      {"setting 0 IPP over USB: the raw one",
       {{0, 0, 0x07, 4}, {0, 1, 0x07, 1}},
       InterfaceChoice{0, 1}},
      {"IPP over USB and nothing else", {{0, 0, 0x07, 4}}, std::nullopt},
      {"no interface 0, a printer at 1", {{1, 0, 0x07, 2}}, InterfaceChoice{1, 0}},
      {"no interface 0, no printer", {{1, 0, 0xff, 0}}, std::nullopt},
      {"no interfaces", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const auto chosen = ChooseInterface(c.settings);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->interface, c.chosen->interface);
      EXPECT_EQ(chosen->alternate, c.chosen->alternate);
    }
  }
}

}  // namespace
}  // namespace quorvel::usb
