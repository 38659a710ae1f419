#pragma once
// What the monitor says about the allowed devices it cannot use, and about an allow-list it
// cannot read. Pure decisions (no I/O): each gives the log line to write, or nothing, so that a
// device failing at every poll is logged once per cause, not once per poll.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "discovery/tracker.hpp"

namespace quorvel::discovery {

using FaultClock = std::chrono::system_clock;

// An allowed device that could not be opened or read, skipped and tried again at later polls.
struct DeviceFault {
  BusDevice device;
  std::string error;             // the last failure's text
  FaultClock::time_point since;  // when this cause was first met

  bool operator==(const DeviceFault&) const = default;
};

class DeviceFaults {
 public:
  // Adding `device` failed with `error`. A device that answers "no device" is on its way out
  // (unplugged while being added): that is no fault the first time; only a device that keeps
  // answering so from the bus is one.
  std::optional<std::string> Failed(const BusDevice& device, const Error& error,
                                    FaultClock::time_point now);
  // Adding `device` worked; a line when a fault of it had been told.
  std::optional<std::string> Worked(const BusDevice& device);
  // This poll's allowed devices: faults of the others are forgotten (gone, or no longer allowed).
  void Keep(const std::vector<BusDevice>& allowed);
  // The faults told, in the order they were first met.
  std::vector<DeviceFault> Current() const;

 private:
  struct Entry {
    DeviceFault fault;
    bool told = false;  // false: a first "no device", not told yet
  };
  std::vector<Entry> entries_;
};

// An allowed device the daemon does not use for what it is, not for a failure: it is told once
// and shown while it is plugged in, never tried.
struct IgnoredDevice {
  BusDevice device;
  std::string reason;            // "device class 255 (vendor-specific): ..."
  FaultClock::time_point since;  // when it was first seen with this reason

  bool operator==(const IgnoredDevice&) const = default;
};

// Why an allowed device with this device class is not used, or nothing for one that is (class
// 0: each interface says what it is).
std::optional<std::string> IgnoreReason(uint8_t deviceClass);

class IgnoredDevices {
 public:
  // This poll's allowed devices that are ignored, each with its reason: gives a line for each
  // device or reason not told before. The others are forgotten (gone, or no longer allowed).
  std::vector<std::string> Poll(const std::vector<std::pair<BusDevice, std::string>>& ignored,
                                FaultClock::time_point now);
  // In the order first seen.
  const std::vector<IgnoredDevice>& Current() const { return current_; }

 private:
  std::vector<IgnoredDevice> current_;
};

// The allow-list as the monitor last read it: a line when reading it starts or stops failing,
// or fails for another reason.
class AllowListWatch {
 public:
  std::optional<std::string> Read(const std::string& path, const Result<std::string>& content);

 private:
  std::optional<std::string> lastError_;  // none while readable
};

// "04b8:0202 on bus 1 address 3"
std::string DevicePlace(const BusDevice& device);

}  // namespace quorvel::discovery
