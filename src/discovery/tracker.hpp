#pragma once
// Decides, poll by poll, which allowed devices get a record and which records go.
//
// A device is identified by where it sits (bus number and device address; a replug gets a new
// address) together with its ids. A device gets a record once it was seen on two consecutive
// polls, so a device is announced 5 to 10 s after it is plugged in; a record goes at the first
// poll that no longer sees its device.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::discovery {

struct BusDevice {
  uint8_t bus = 0;
  uint8_t address = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;

  bool operator==(const BusDevice&) const = default;
};

class DeviceTracker {
 public:
  struct Plan {
    std::vector<BusDevice> toAdd;  // in enumeration order
    std::vector<size_t> toRemove;  // indexes into the records, in list order
  };

  // `current`: the allowed devices of this poll. `records`: the device of each listed record,
  // in list order.
  Plan Poll(const std::vector<BusDevice>& current, const std::vector<BusDevice>& records);

 private:
  std::vector<BusDevice> previous_;
};

}  // namespace quorvel::discovery
