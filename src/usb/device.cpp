#include <memory>

#include <fmt/format.h>
#include <libusb.h>

#include "usb/errors.hpp"
#include "usb/usb.hpp"

namespace quorvel::usb {
namespace {

// String descriptors are short; longer ones are cut here.
constexpr int kStringBufferSize = 200;

struct ConfigDescriptorFree {
  void operator()(libusb_config_descriptor* d) const { libusb_free_config_descriptor(d); }
};
using ConfigDescriptorPtr = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree>;

}  // namespace

Device::Device(Private, std::shared_ptr<Context> context, libusb_device_handle* handle,
               const DeviceDescriptor& descriptor)
    : context_(std::move(context)), handle_(handle), descriptor_(descriptor) {}

Device::~Device() {
  // The kernel's drivers come back when the daemon lets go of the device (a device that is gone
  // has none to come back to).
  for (int interface = 0; interface < 32; ++interface) {
    if (detached_ & (1U << interface)) libusb_attach_kernel_driver(handle_, interface);
  }
  libusb_close(handle_);
}

std::string Device::String() const {
  return fmt::format("vid={:04x},pid={:04x},bus={},addr={}", descriptor_.vendorId,
                     descriptor_.productId, descriptor_.busNumber, descriptor_.deviceAddress);
}

Status Device::SetAutoDetach(bool on) {
  // Not libusb's own auto-detach: that re-attaches the kernel's driver after every exchange, so
  // a printer's usblp would probe it again between the writes of one printout. The driver is
  // detached when a configuration is first held and stays off while this handle is open.
  if (!libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER)) return {};
  autoDetach_.store(on);
  return {};
}

Result<std::string> Device::StringDescriptor(uint8_t index) {
  if (index == 0) return std::string();
  unsigned char buffer[kStringBufferSize];
  int rc = libusb_get_string_descriptor_ascii(handle_, index, buffer, sizeof(buffer));
  if (rc < 0) {
    return Fail(
        libusbError(fmt::format("reading string descriptor {} of {}", index, String()), rc));
  }
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(rc));
}

Result<int> Device::ActiveConfigurationNumber() {
  int number = 0;
  int rc = libusb_get_configuration(handle_, &number);
  if (rc < 0) return Fail(libusbError("reading the active configuration of " + String(), rc));
  return number;
}

Result<Configuration> Device::HoldConfiguration(int number) {
  std::unique_lock lock(exchangeMutex_);
  if (autoDetach_.load()) {
    libusb_config_descriptor* raw = nullptr;
    int rc = libusb_get_config_descriptor_by_value(libusb_get_device(handle_),
                                                   static_cast<uint8_t>(number), &raw);
    if (rc < 0) {
      return Fail(libusbError(fmt::format("reading configuration {} of {}", number, String()), rc));
    }
    ConfigDescriptorPtr config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      if (config->interface[i].num_altsetting < 1) continue;
      int interface = config->interface[i].altsetting[0].bInterfaceNumber;
      rc = libusb_detach_kernel_driver(handle_, interface);
      if (rc == 0 && interface < 32) detached_ |= 1U << interface;
      if (rc < 0 && rc != LIBUSB_ERROR_NOT_FOUND && rc != LIBUSB_ERROR_NOT_SUPPORTED) {
        return Fail(libusbError(
            fmt::format("detaching the kernel driver of interface {} of {}", interface, String()),
            rc));
      }
    }
  }
  QUORVEL_TRY_ASSIGN(const int active, ActiveConfigurationNumber());
  if (active != number) {
    int rc = libusb_set_configuration(handle_, number);
    if (rc < 0) {
      return Fail(libusbError(fmt::format("setting configuration {} of {}", number, String()), rc));
    }
  }
  return Configuration(shared_from_this(), number, std::move(lock));
}

}  // namespace quorvel::usb
