/*
 * Turns a held configuration into a claimed interface with its endpoints. The configuration's
 * descriptor is flattened into a list of settings, ChooseInterface picks one, and that setting's
 * endpoints are copied into the Interface before the descriptor is freed. The Interface owns the
 * claim and gives it back when destroyed. The endpoint objects it hands out share the device,
 * which keeps the handle open, but they do not keep the claim.
 */
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <libusb.h>

#include "usb/errors.hpp"
#include "usb/interface_choice.hpp"
#include "usb/usb.hpp"

namespace quorvel::usb {
namespace {

struct ConfigDescriptorFree {
  void operator()(libusb_config_descriptor* d) const { libusb_free_config_descriptor(d); }
};
using ConfigDescriptorPtr = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorFree>;

// Address 0x81 gives number 1 and direction In; 0x02 gives number 2 and Out.
EndpointInfo describe(const libusb_endpoint_descriptor& raw) {
  EndpointInfo e;
  e.address = raw.bEndpointAddress;
  e.number = raw.bEndpointAddress & LIBUSB_ENDPOINT_ADDRESS_MASK;
  e.direction = (raw.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN
                    ? Direction::In
                    : Direction::Out;
  // For example 0x1400 becomes 1024. WriteInChunks rounds its chunks to this size, so a stray
  // upper bit would change where transfers are split.
  e.maxPacketSize = raw.wMaxPacketSize & 0x7ff;  // the upper bits count extra transactions
  // The cast relies on TransferType listing its values in libusb's order: control 0, isochronous
  // 1, bulk 2, interrupt 3.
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
  libusb_device_handle* handle = device_->Raw();
  libusb_config_descriptor* raw = nullptr;
  int rc = libusb_get_config_descriptor_by_value(libusb_get_device(handle),
                                                 static_cast<uint8_t>(number_), &raw);
  if (rc < 0)
    return Fail(
        libusbError(fmt::format("reading configuration {} of {}", number_, device_->String()), rc));
  // Owns the descriptor until return; `found` and `setting` below point into it.
  ConfigDescriptorPtr config(raw);

  std::vector<SettingFacts> settings;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
      const libusb_interface_descriptor& d = config->interface[i].altsetting[a];
      settings.push_back(
          {d.bInterfaceNumber, d.bAlternateSetting, d.bInterfaceClass, d.bInterfaceProtocol});
    }
  }
  const std::optional<InterfaceChoice> choice = ChooseInterface(settings);
  if (!choice) {
    return Fail(fmt::format("configuration {} of {} has no interface 0 and no printer interface "
                            "that takes raw bytes",
                            number_, device_->String()),
                ErrorCode::NotFound);
  }
  const int number = choice->interface;
  const std::string where = fmt::format("interface {} of {}", number, device_->String());
  const libusb_interface* found = nullptr;
  const libusb_interface_descriptor* setting = nullptr;
  // An interface's number need not equal its index in the array, so the pair is searched for. The
  // choice was made from these same settings, so both pointers are set after the loop.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
      const libusb_interface_descriptor& d = config->interface[i].altsetting[a];
      if (d.bInterfaceNumber == choice->interface && d.bAlternateSetting == choice->alternate) {
        found = &config->interface[i];
        setting = &d;
      }
    }
  }

  // The claim has to come before the alternate setting is selected: libusb refuses that on an
  // unclaimed interface.
  rc = libusb_claim_interface(handle, number);
  if (rc < 0) return Fail(libusbError("claiming " + where, rc));
  std::vector<EndpointInfo> endpoints;
  for (int e = 0; e < setting->bNumEndpoints; ++e)
    endpoints.push_back(describe(setting->endpoint[e]));
  std::sort(endpoints.begin(), endpoints.end(),
            [](const EndpointInfo& a, const EndpointInfo& b) { return a.address < b.address; });
  // From here the interface object releases the claim on every way out.
  Interface claimed(device_, number, setting->bAlternateSetting, setting->bInterfaceClass,
                    setting->bInterfaceProtocol, std::move(endpoints));
  // The setting is selected even when it is 0, since the interface may have been left in another
  // one. With a single setting there is nothing to select, and a device may stall the request.
  if (found->num_altsetting > 1) {
    rc = libusb_set_interface_alt_setting(handle, number, choice->alternate);
    if (rc < 0) {
      return Fail(libusbError(
          fmt::format("selecting alternate setting {} of {}", choice->alternate, where), rc));
    }
  }
  return claimed;
}

// Moving empties the source's device_, which is how its destructor knows to skip the release; the
// claim is thus released once.
Interface::Interface(Interface&& other) noexcept
    : device_(std::move(other.device_)),
      number_(other.number_),
      alternate_(other.alternate_),
      class_(other.class_),
      protocol_(other.protocol_),
      endpoints_(std::move(other.endpoints_)) {}

Interface::~Interface() {
  // A device that is gone has nothing left to release.
  if (device_) libusb_release_interface(device_->Raw(), number_);
}

// An OUT address has no direction bit, so it equals the number: 2 matches 0x02 but not 0x82.
Result<OutEndpoint> Interface::Out(uint8_t number) const {
  for (const EndpointInfo& e : endpoints_) {
    if (e.address == number) return OutEndpoint(device_, e);
  }
  return Fail(
      fmt::format("interface {} of {} has no OUT endpoint {}", number_, device_->String(), number),
      ErrorCode::NotFound);
}

Result<InEndpoint> Interface::In(uint8_t number) const {
  // Number 1 becomes 0x81.
  const uint8_t address = number | LIBUSB_ENDPOINT_IN;
  for (const EndpointInfo& e : endpoints_) {
    if (e.address == address) return InEndpoint(device_, e);
  }
  return Fail(
      fmt::format("interface {} of {} has no IN endpoint {}", number_, device_->String(), number),
      ErrorCode::NotFound);
}

}  // namespace quorvel::usb
