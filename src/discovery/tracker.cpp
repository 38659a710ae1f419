/*
 * Plans each poll by comparing the allowed devices with the previous poll's and with the listed
 * records.
 */
#include "discovery/tracker.hpp"

#include <algorithm>

namespace quorvel::discovery {
namespace {

bool contains(const std::vector<BusDevice>& devices, const BusDevice& device) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

}  // namespace

DeviceTracker::Plan DeviceTracker::Poll(const std::vector<BusDevice>& current,
                                        const std::vector<BusDevice>& records) {
  Plan plan;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!contains(current, records[i])) plan.toRemove.push_back(i);
  }
  for (const BusDevice& device : current) {
    // A device without a record is offered again at each poll that still sees it.
    if (contains(previous_, device) && !contains(records, device)) plan.toAdd.push_back(device);
  }
  // Replaced last, since the additions need the old list.
  previous_ = current;
  return plan;
}

}  // namespace quorvel::discovery
