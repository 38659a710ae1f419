#pragma once
// USB discovery: a monitor that polls the bus at a fixed interval, keeps the list of attached
// peripherals in step with the allowed devices plugged in, and reports every change.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/rendezvous.hpp"
#include "common/thread.hpp"
#include "discovery/classification.hpp"
#include "discovery/faults.hpp"
#include "peripheral/peripheral.hpp"
#include "usb/usb.hpp"

namespace quorvel::discovery {

inline constexpr std::chrono::milliseconds kDefaultPollInterval{5000};

// A record the monitor listed (its state "add") or unlisted ("remove"), with the device it was
// listed with: the event log names the device, which the list no longer holds once the record
// is unlisted.
struct PeripheralReport {
  std::shared_ptr<const peripheral::Peripheral> record;
  std::shared_ptr<usb::Device> device;
};

// What the monitor reports: a record that was listed or unlisted, or the error it cannot go on
// after (no USB context). A device it cannot open or read, an allow-list it cannot read and a
// failed look at the bus are logged and tried again at the next polls, never reported.
// Events and errors travel on one unbuffered queue, so the reader takes them in the order they
// happened and the monitor waits at each report until it is taken.
using MonitorEvent = std::variant<PeripheralReport, Error>;
using MonitorQueue = Rendezvous<MonitorEvent>;

struct MonitorOptions {
  std::chrono::milliseconds interval = kDefaultPollInterval;
  // The box's QuorvelId at the moment a record is made.
  std::function<std::string()> quorvelId;
  std::string allowListPath = kAllowListFileName;
  // The list the monitor keeps in step; it must outlive the monitor.
  peripheral::PeripheralList* list = nullptr;
  // Called on the monitor's thread after each look at the bus (its reports taken).
  std::function<void()> polled;
  // Called on the monitor's thread when the allowed devices it cannot use change: each is
  // skipped and tried again at every poll.
  std::function<void(const std::vector<DeviceFault>&)> faults;
  // The same for the allowed devices it ignores for what they are (a device class other than
  // 0): each is told once while it stays plugged in.
  std::function<void(const std::vector<IgnoredDevice>&)> ignored;
};

class Monitor {
 public:
  ~Monitor();  // stops the polling thread (the daemon's monitor lives as long as the process)
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  MonitorQueue& Queue() { return *queue_; }

 private:
  friend std::shared_ptr<Monitor> PeripheralQueue(MonitorOptions options);
  struct Private {};

 public:
  Monitor(Private, MonitorOptions options);

 private:
  void run(const std::stop_token& stop);
  void poll(usb::Context& context);
  // Makes, lists and reports the record of `device`; a device that cannot be opened or read is
  // logged (once per cause) and skipped. False once the queue is closed.
  bool add(usb::Context& context, const BusDevice& device,
           const std::vector<usb::DeviceDescriptor>& allowed, const std::string& quorvelId);

  MonitorOptions options_;
  std::shared_ptr<MonitorQueue> queue_ = std::make_shared<MonitorQueue>();
  std::unique_ptr<class DeviceTracker> tracker_;  // polling thread only
  // Polling thread only: what has been logged about devices, the allow-list and the bus.
  DeviceFaults faults_;
  std::vector<DeviceFault> faultsGiven_;
  IgnoredDevices ignored_;
  AllowListWatch allowList_;
  std::string busError_;
  Thread thread_;  // last: stopped before the rest goes
};

// Starts the monitor on a thread of its own ("usb-monitor") and returns at once.
std::shared_ptr<Monitor> PeripheralQueue(MonitorOptions options);

// Builds the record of the device found at `desc`'s bus and address, with the device: opens it,
// turns on auto-detach and names it from its manufacturer and product strings.
[[nodiscard]] Result<PeripheralReport> addPeripheral(usb::Context& context,
                                                     const usb::DeviceDescriptor& desc,
                                                     const std::string& quorvelId);

}  // namespace quorvel::discovery
