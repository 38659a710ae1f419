#pragma once
// What tests ask of the usb module beyond its face (tests/ and the fuzz targets only), built on
// the face alone.

#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "usb/usb.hpp"

namespace quorvel::usb {

// The first device with both ids, opened; nullptr when there is none. An error when its open
// failed, or when no such device was opened and a descriptor read failed.
[[nodiscard]] inline Result<std::shared_ptr<Device>> OpenByIds(Context& context, uint16_t vendorId,
                                                               uint16_t productId) {
  bool seen = false;
  auto opened = context.OpenDevices([&](const DeviceDescriptor& descriptor) {
    if (seen || descriptor.vendorId != vendorId || descriptor.productId != productId) return false;
    seen = true;
    return true;
  });
  if (!opened.devices.empty()) return opened.devices.front();
  if (opened.lastError) return Fail(*opened.lastError);
  return std::shared_ptr<Device>();
}

}  // namespace quorvel::usb
