#pragma once
// The descriptors an emulated device shows in sysfs and answers on its control endpoint.

#include <cstdint>
#include <vector>

#include "usbemu/usbemu.hpp"

namespace quorvel::usbemu {

inline constexpr uint8_t kManufacturerIndex = 1;
inline constexpr uint8_t kProductIndex = 2;

std::vector<uint8_t> DeviceDescriptorBytes(const DeviceSpec& spec);
// The sysfs "descriptors" attribute: the device descriptor, then the whole configuration.
std::vector<uint8_t> DescriptorsAttribute(const DeviceSpec& spec);
// A device with 512-byte bulk packets runs at high speed.
bool HighSpeed(const DeviceSpec& spec);

}  // namespace quorvel::usbemu
