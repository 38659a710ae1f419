#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/logger.hpp"
#include "discovery/discovery.hpp"
#include "discovery/tracker.hpp"

namespace quorvel::discovery {

namespace {

BusDevice busDevice(const usb::DeviceDescriptor& d) {
  return {d.busNumber, d.deviceAddress, d.vendorId, d.productId};
}

}  // namespace

Result<PeripheralReport> addPeripheral(usb::Context& context, const usb::DeviceDescriptor& desc,
                                       const std::string& quorvelId) {
  const std::string identity = DeviceIdentity(desc.vendorId, desc.productId);
  // The very device that was seen, not just the first with its ids: twins get a record each.
  auto opened = context.OpenDevices(
      [&](const usb::DeviceDescriptor& d) { return busDevice(d) == busDevice(desc); });
  if (opened.devices.empty()) {
    if (opened.lastError) return Fail(opened.lastError->Context("open " + identity));
    return Fail(fmt::format("open {}: device is no longer on bus {} address {}", identity,
                            desc.busNumber, desc.deviceAddress),
                ErrorCode::NoDevice);
  }
  std::shared_ptr<usb::Device> device = opened.devices.front();
  (void)device->SetAutoDetach(true);

  auto manufacturer = device->StringDescriptor(device->Descriptor().manufacturerIndex);
  if (!manufacturer) return Fail(manufacturer.error().Context("manufacturer of " + identity));
  auto product = device->StringDescriptor(device->Descriptor().productIndex);
  if (!product) return Fail(product.error().Context("product of " + identity));

  std::string type = TypeForIdentity(identity);
  if (type.empty()) logger::Printf("COULD NOT FIND QuorvelPeripheralTypeENUM %s\n", identity);

  auto record = std::make_shared<peripheral::Peripheral>();
  record->QuorvelUid = quorvelId;
  record->VendorId = fmt::format("{:04x}", desc.vendorId);
  record->ProductId = fmt::format("{:04x}", desc.productId);
  record->Type = type;
  record->Name = *manufacturer + " - " + *product;
  record->PeripheralUid = record->Uid();
  return PeripheralReport{std::move(record), std::move(device)};
}

Monitor::Monitor(Private, MonitorOptions options)
    : options_(std::move(options)), tracker_(std::make_unique<DeviceTracker>()) {}

Monitor::~Monitor() {
  queue_->Close();  // a report waiting to be taken is dropped
  thread_.Stop();
}

std::shared_ptr<Monitor> PeripheralQueue(MonitorOptions options) {
  auto monitor = std::make_shared<Monitor>(Monitor::Private{}, std::move(options));
  monitor->thread_ =
      Thread("usb-monitor", [raw = monitor.get()](std::stop_token stop) { raw->run(stop); });
  return monitor;
}

void Monitor::run(const std::stop_token& stop) {
  logger::Print("start peripheral monitoring");
  auto context = usb::Context::Open();
  if (!context) {
    queue_->Send(context.error().Context("open USB context"));
    return;
  }
  do {
    poll(**context);
    if (options_.polled) options_.polled();
  } while (SleepFor(stop, options_.interval));
}

void Monitor::poll(usb::Context& context) {
  // The allow-list, read once for the whole poll; while it cannot be read, nothing is allowed.
  const auto content = ReadAllowList(options_.allowListPath);
  if (auto line = allowList_.Read(options_.allowListPath, content)) logger::Print(*line);
  const std::string_view allowList = content ? std::string_view(*content) : std::string_view();

  // Look at every device without opening any: only the allowed class-0 devices count. An
  // allowed one of another class is told and shown, never used.
  std::vector<usb::DeviceDescriptor> allowed;
  std::vector<std::pair<BusDevice, std::string>> ignored;
  size_t seen = 0;
  auto enumeration = context.OpenDevices([&](const usb::DeviceDescriptor& d) {
    ++seen;
    if (!IsAllowed(DeviceIdentity(d.vendorId, d.productId), allowList)) return false;
    if (auto reason = IgnoreReason(d.deviceClass)) {
      ignored.emplace_back(busDevice(d), std::move(*reason));
    } else {
      allowed.push_back(d);
    }
    return false;
  });
  const std::string busError = enumeration.lastError ? enumeration.lastError->Text() : "";
  if (!busError.empty() && busError != busError_) {
    logger::Print("Cannot look at the whole USB bus, trying again at the next poll: " + busError);
  }
  busError_ = busError;
  // A bus that could not be listed at all says nothing about which devices went.
  if (!busError.empty() && seen == 0) return;
  const std::vector<IgnoredDevice> ignoredBefore = ignored_.Current();
  for (const std::string& line : ignored_.Poll(ignored, FaultClock::now()))
    logger::Print(line);
  if (ignored_.Current() != ignoredBefore && options_.ignored) options_.ignored(ignored_.Current());

  std::vector<BusDevice> current;
  for (const auto& d : allowed)
    current.push_back(busDevice(d));
  faults_.Keep(current);
  const auto entries = options_.list->Entries();
  std::vector<BusDevice> recordDevices;
  for (const auto& entry : entries) {
    recordDevices.push_back(entry.device ? busDevice(entry.device->Descriptor()) : BusDevice{});
  }

  const DeviceTracker::Plan plan = tracker_->Poll(current, recordDevices);
  for (size_t index : plan.toRemove) {
    const auto& entry = entries[index];
    if (!options_.list->RemoveAsGone(entry.record)) continue;
    if (!queue_->Send(PeripheralReport{entry.record, entry.device})) return;
  }
  // A record carries the box's uid in its names for good. Until the box has one, devices are
  // held back (the tracker offers them again at every poll) rather than named "-<vid>-<pid>".
  const std::string quorvelId = options_.quorvelId ? options_.quorvelId() : std::string();
  if (!quorvelId.empty()) {
    for (const BusDevice& device : plan.toAdd) {
      if (!add(context, device, allowed, quorvelId)) return;
    }
  }
  if (auto now = faults_.Current(); now != faultsGiven_) {
    faultsGiven_ = std::move(now);
    if (options_.faults) options_.faults(faultsGiven_);
  }
}

bool Monitor::add(usb::Context& context, const BusDevice& device,
                  const std::vector<usb::DeviceDescriptor>& allowed, const std::string& quorvelId) {
  const auto desc = std::find_if(allowed.begin(), allowed.end(),
                                 [&](const auto& d) { return busDevice(d) == device; });
  // A device whose failure is told already is tried again without libusb's own lines about it.
  const bool told = std::any_of(faultsGiven_.begin(), faultsGiven_.end(),
                                [&](const DeviceFault& f) { return f.device == device; });
  std::optional<usb::QuietLog> quiet;
  if (told) quiet.emplace();
  auto report = addPeripheral(context, *desc, quorvelId);
  quiet.reset();
  if (!report) {
    // Skipped; the tracker offers it again at the next poll.
    if (auto line = faults_.Failed(device, report.error(), FaultClock::now())) {
      logger::Print(*line);
    }
    return true;
  }
  if (auto line = faults_.Worked(device)) logger::Print(*line);
  options_.list->Add(report->record, report->device);
  return queue_->Send(*report);
}

}  // namespace quorvel::discovery
