/*
 * Claims interface 0 of a held configuration and hands out its endpoints. ClaimDefaultInterface
 * finds the interface and its alternate setting 0 in the configuration descriptor before it claims
 * anything, then copies the endpoint data, because the descriptor is freed on return. The
 * resulting Interface owns the claim and releases it when destroyed. Out and In look endpoints up
 * in the copied list.
 */
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <libusb.h>

#include "usb/errors.hpp"
#include "usb/usb.hpp"

namespace quorvel::usb {
namespace {

struct ConfigDescriptorFree {
  void operator()(libusb_config_descriptor* d) const { libusb_free_config_descriptor(d); }
};
using ConfigDescriptorPtr = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree>;

EndpointInfo describe(const libusb_endpoint_descriptor& raw) {
  EndpointInfo e;
  e.address = raw.bEndpointAddress;
  // Address 0x82 gives number 2 and direction In; 0x02 gives number 2 as well, so a number names
  // an endpoint only together with its direction.
  e.number = raw.bEndpointAddress & LIBUSB_ENDPOINT_ADDRESS_MASK;
  e.direction = (raw.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN
                    ? Direction::In
                    : Direction::Out;
  // For example 0x1400 & 0x7ff is 0x400, a packet of 1024 bytes.
  e.maxPacketSize = raw.wMaxPacketSize & 0x7ff;  // the upper bits count extra transactions
  // The cast needs TransferType's enumerators to keep the same values as libusb's transfer types.
  e.transferType = static_cast<TransferType>(raw.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
  return e;
}

const char* typeName(TransferType type) {
  switch (type) {
    case TransferType::Control:
      return "control";
    case TransferType::Isochronous:
      return "isochronous";
    case TransferType::Bulk:
      return "bulk";
    case TransferType::Interrupt:
      return "interrupt";
  }
  return "unknown";
}

}  // namespace

std::string EndpointInfo::Description() const {
  return fmt::format("ep #{} {} (address 0x{:02x}) {} [{} bytes]", number,
                     direction == Direction::In ? "IN" : "OUT", address, typeName(transferType),
                     maxPacketSize);
}

Result<Interface> Configuration::ClaimDefaultInterface() {
  constexpr int kInterface = 0;
  constexpr int kAltSetting = 0;
  libusb_device_handle* handle = device_->Raw();
  const std::string where = fmt::format("interface {} of {}", kInterface, device_->String());

  libusb_config_descriptor* raw = nullptr;
  int rc = libusb_get_config_descriptor_by_value(libusb_get_device(handle),
                                                 static_cast<uint8_t>(number_), &raw);
  if (rc < 0)
    return Fail(
        libusbError(fmt::format("reading configuration {} of {}", number_, device_->String()), rc));
  // Owns the descriptor from here, so each return below frees it. The pointers found and setting
  // point into it and must not outlive it.
  ConfigDescriptorPtr config(raw);

  const libusb_interface* found = nullptr;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& candidate = config->interface[i];
    // Matched by bInterfaceNumber, since the position in the array need not equal the interface
    // number. The count is checked first because altsetting[0] exists only when it is above zero.
    if (candidate.num_altsetting > 0 && candidate.altsetting[0].bInterfaceNumber == kInterface) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) {
    return Fail(fmt::format("configuration {} of {} has no interface {}", number_,
                            device_->String(), kInterface),
                ErrorCode::NotFound);
  }
  const libusb_interface_descriptor* setting = nullptr;
  for (int a = 0; a < found->num_altsetting; ++a) {
    if (found->altsetting[a].bAlternateSetting == kAltSetting) setting = &found->altsetting[a];
  }
  if (setting == nullptr) {
    return Fail(fmt::format("{} has no alternate setting {}", where, kAltSetting),
                ErrorCode::NotFound);
  }

  // Claimed only after both lookups succeeded, so the failures above have no claim to undo.
  rc = libusb_claim_interface(handle, kInterface);
  if (rc < 0) return Fail(libusbError("claiming " + where, rc));
  std::vector<EndpointInfo> endpoints;
  for (int e = 0; e < setting->bNumEndpoints; ++e)
    endpoints.push_back(describe(setting->endpoint[e]));
  // OUT addresses lie below 0x80 and therefore come first: 0x81, 0x02 becomes 0x02, 0x81. A search
  // for the first endpoint of a direction thus finds its lowest number.
  std::sort(endpoints.begin(), endpoints.end(),
            [](const EndpointInfo& a, const EndpointInfo& b) { return a.address < b.address; });
  // From here the interface object releases the claim on every way out.
  Interface claimed(device_, kInterface, setting->bInterfaceClass, std::move(endpoints));
  // With a single setting there is nothing to select, and the request to the device is left out.
  if (found->num_altsetting > 1) {
    rc = libusb_set_interface_alt_setting(handle, kInterface, kAltSetting);
    if (rc < 0) return Fail(libusbError("selecting alternate setting 0 of " + where, rc));
  }
  return claimed;
}

// The moved-from object must be left with an empty device_, which its destructor tests; otherwise
// the claim would be released twice, the first time while the new owner still uses it.
Interface::Interface(Interface&& other) noexcept
    : device_(std::move(other.device_)),
      number_(other.number_),
      class_(other.class_),
      endpoints_(std::move(other.endpoints_)) {}

Interface::~Interface() {
  // A device that is gone has nothing left to release.
  if (device_) libusb_release_interface(device_->Raw(), number_);
}

Result<OutEndpoint> Interface::Out(uint8_t number) const {
  for (const EndpointInfo& e : endpoints_) {
    // An OUT address has the direction bit clear and so equals the endpoint number: OUT 2 is 0x02.
    if (e.address == number) return OutEndpoint(device_, e);
  }
  return Fail(
      fmt::format("interface {} of {} has no OUT endpoint {}", number_, device_->String(), number),
      ErrorCode::NotFound);
}

Result<InEndpoint> Interface::In(uint8_t number) const {
  // IN addresses carry the direction bit, so number 1 is looked up as 0x81.
  const uint8_t address = number | LIBUSB_ENDPOINT_IN;
  for (const EndpointInfo& e : endpoints_) {
    if (e.address == address) return InEndpoint(device_, e);
  }
  return Fail(
      fmt::format("interface {} of {} has no IN endpoint {}", number_, device_->String(), number),
      ErrorCode::NotFound);
}

}  // namespace quorvel::usb
