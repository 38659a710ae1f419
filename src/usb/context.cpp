#include <sys/time.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

#include <libusb.h>

#include "common/logger.hpp"
#include "common/thread.hpp"
#include "usb/errors.hpp"
#include "usb/usb.hpp"

namespace quorvel::usb {
namespace {

thread_local int quietDepth = 0;  // QuietLog objects alive on this thread

void logFromLibusb(libusb_context*, enum libusb_log_level, const char* text) {
  if (quietDepth > 0) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  logger::Print(line);
}

DeviceDescriptor describe(libusb_device* device, const libusb_device_descriptor& raw) {
  DeviceDescriptor d;
  d.vendorId = raw.idVendor;
  d.productId = raw.idProduct;
  d.deviceClass = raw.bDeviceClass;
  d.manufacturerIndex = raw.iManufacturer;
  d.productIndex = raw.iProduct;
  d.serialNumberIndex = raw.iSerialNumber;
  d.numConfigurations = raw.bNumConfigurations;
  d.busNumber = libusb_get_bus_number(device);
  d.deviceAddress = libusb_get_device_address(device);
  return d;
}

// Opens in progress. The event thread holds libusb's event lock for as long as it waits for
// events (up to a minute when idle); while an open waits for that lock, the thread stays out.
struct OpenGate {
  std::mutex mutex;
  std::condition_variable_any clear;
  int opening = 0;
};

// libusb adds a handle's descriptor to the poll set before it lists the handle; an event thread
// that polls in between finds a ready descriptor without a handle and logs an error. Opening with
// the event lock held keeps it out of that window.
int openLocked(libusb_context* ctx, OpenGate& gate, libusb_device* device,
               libusb_device_handle** handle) {
  {
    std::lock_guard lock(gate.mutex);
    ++gate.opening;
  }
  libusb_interrupt_event_handler(ctx);  // ends the event thread's current wait
  libusb_lock_events(ctx);
  int rc = libusb_open(device, handle);
  libusb_unlock_events(ctx);
  {
    std::lock_guard lock(gate.mutex);
    --gate.opening;
  }
  gate.clear.notify_all();
  return rc;
}

// The device list, freed (and its devices unreferenced) when it goes.
struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

}  // namespace

QuietLog::QuietLog() {
  ++quietDepth;
}
QuietLog::~QuietLog() {
  --quietDepth;
}

struct Context::EventThread {
  OpenGate gate;
  Thread thread;  // "libusb-events"
};

Result<std::shared_ptr<Context>> Context::Open() {
  // The process-wide callback sees every context's messages too; one set on the context as well
  // would log each of them twice.
  static std::once_flag globalLog;
  std::call_once(globalLog,
                 [] { libusb_set_log_cb(nullptr, logFromLibusb, LIBUSB_LOG_CB_GLOBAL); });

  libusb_context* raw = nullptr;
  int rc = libusb_init(&raw);
  if (rc < 0) return Fail(libusbError("initialising libusb", rc));
  libusb_set_option(raw, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
  return std::make_shared<Context>(Private{}, raw);
}

Context::Context(Private, libusb_context* ctx)
    : ctx_(ctx), events_(std::make_unique<EventThread>()) {
  events_->thread =
      Thread("libusb-events", [this](std::stop_token stop) { runEvents(std::move(stop)); });
}

Context::~Context() {
  events_->thread.Stop();
  libusb_exit(ctx_);
}

void Context::runEvents(std::stop_token stop) {
  OpenGate& gate = events_->gate;
  // A stop request ends the current wait in libusb; the flag it sets ends the loop.
  const std::stop_callback interrupt(stop, [this] { libusb_interrupt_event_handler(ctx_); });
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(gate.mutex);
      if (!gate.clear.wait(lock, stop, [&] { return gate.opening == 0; })) break;
    }
    // Sleeps until there is work: a transfer ends or reaches its time-out (libusb's timer), a
    // device is opened or closed, or it is interrupted. Idle, it wakes once a minute.
    timeval tv{60, 0};
    int rc = libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
      // Nothing to do but keep serving: transfers still in flight need this thread.
      logger::Print(libusbError("handling USB events", rc).Text());
    }
  }
}

Context::Enumeration Context::OpenDevices(
    const std::function<bool(const DeviceDescriptor&)>& accept) {
  Enumeration result;
  DeviceList list;
  list.count = libusb_get_device_list(ctx_, &list.devices);
  if (list.count < 0) {
    result.lastError = libusbError("listing USB devices", static_cast<int>(list.count));
    return result;
  }
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device* device = list.devices[i];
    libusb_device_descriptor raw{};
    int rc = libusb_get_device_descriptor(device, &raw);
    if (rc < 0) {
      result.lastError = libusbError("reading a device descriptor", rc);
      continue;
    }
    DeviceDescriptor descriptor = describe(device, raw);
    if (!accept(descriptor)) continue;
    libusb_device_handle* handle = nullptr;
    rc = openLocked(ctx_, events_->gate, device, &handle);
    if (rc < 0) {
      result.lastError = libusbError(
          fmt::format("opening {:04x}:{:04x}", descriptor.vendorId, descriptor.productId), rc);
      continue;
    }
    result.devices.push_back(
        std::make_shared<Device>(Device::Private{}, shared_from_this(), handle, descriptor));
  }
  return result;
}

}  // namespace quorvel::usb
