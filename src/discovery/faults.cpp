#include "discovery/faults.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "discovery/classification.hpp"

namespace quorvel::discovery {

std::string DevicePlace(const BusDevice& device) {
  return fmt::format("{} on bus {} address {}", DeviceIdentity(device.vendorId, device.productId),
                     device.bus, device.address);
}

std::optional<std::string> DeviceFaults::Failed(const BusDevice& device, const Error& error,
                                                FaultClock::time_point now) {
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.fault.device == device; });
  if (entry == entries_.end()) {
    // A first "no device" is stored untold and gives no line. If the next poll fails the same way,
    // the entry is found with `told` false, falls through to the last branch and is logged; a
    // third equal failure is silent.
    entries_.push_back({{device, error.Text(), now}, error.Code() != ErrorCode::NoDevice});
    if (!entries_.back().told) return std::nullopt;
  } else if (entry->told && entry->fault.error == error.Text()) {
    return std::nullopt;
  } else {
    // Must run before the text is overwritten. A repeated "no device" therefore keeps the time of
    // its first, silent occurrence.
    if (entry->fault.error != error.Text()) entry->fault.since = now;
    entry->fault.error = error.Text();
    entry->told = true;
  }
  return fmt::format("Cannot use the USB device {}, trying again at every poll: {}",
                     DevicePlace(device), error.Text());
}

std::optional<std::string> DeviceFaults::Worked(const BusDevice& device) {
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.fault.device == device; });
  if (entry == entries_.end()) return std::nullopt;
  // Copied out because erasing invalidates `entry`.
  const bool told = entry->told;
  entries_.erase(entry);
  if (!told) return std::nullopt;
  return fmt::format("The USB device {} works now", DevicePlace(device));
}

void DeviceFaults::Keep(const std::vector<BusDevice>& allowed) {
  std::erase_if(entries_, [&](const Entry& e) {
    return std::find(allowed.begin(), allowed.end(), e.fault.device) == allowed.end();
  });
}

std::vector<DeviceFault> DeviceFaults::Current() const {
  std::vector<DeviceFault> faults;
  for (const Entry& e : entries_) {
    if (e.told) faults.push_back(e.fault);
  }
  return faults;
}

std::optional<std::string> IgnoreReason(uint8_t deviceClass) {
  if (deviceClass == 0) return std::nullopt;
  const char* name = deviceClass == 0xff   ? " (vendor-specific)"
                     : deviceClass == 0xef ? " (miscellaneous)"
                     : deviceClass == 0x09 ? " (hub)"
                     : deviceClass == 0x02 ? " (communications)"
                                           : "";
  return fmt::format(
      "device class {}{}: only devices of class 0, whose interfaces tell what they are, are used",
      deviceClass, name);
}

std::vector<std::string> IgnoredDevices::Poll(
    const std::vector<std::pair<BusDevice, std::string>>& ignored, FaultClock::time_point now) {
  std::vector<std::string> lines;
  std::vector<IgnoredDevice> next;
  for (const auto& entry : ignored) {
    const BusDevice& device = entry.first;
    const std::string& reason = entry.second;
    auto known = std::find_if(current_.begin(), current_.end(), [&](const IgnoredDevice& d) {
      return d.device == device && d.reason == reason;
    });
    if (known != current_.end()) {
      next.push_back(*known);
      continue;
    }
    next.push_back({device, reason, now});
    lines.push_back(
        fmt::format("Ignoring the allowed USB device {}: {}", DevicePlace(device), reason));
  }
  current_ = std::move(next);
  return lines;
}

std::optional<std::string> AllowListWatch::Read(const std::string& path,
                                                const Result<std::string>& content) {
  if (content) {
    if (!lastError_) return std::nullopt;
    lastError_.reset();
    return fmt::format("The allow-list {} can be read again", path);
  }
  // An empty optional equals no string, so the first failure after a good read always gives a
  // line.
  if (lastError_ == content.error().Text()) return std::nullopt;
  lastError_ = content.error().Text();
  return fmt::format("Cannot read the allow-list, no device is allowed until it can be read: {}",
                     *lastError_);
}

}  // namespace quorvel::discovery
