#include "peripheral/exchange.hpp"

#include <fmt/format.h>

namespace quorvel::peripheral::detail {

ActionResult exchange(const PeripheralList& attached, const Peripheral& record,
                      usb::Direction direction, const Step& step, ActionResult fallback) {
  // The device listed now under the record's ids: a handler bound to an older record of the
  // same peripheral reaches the device that is plugged in now.
  std::shared_ptr<usb::Device> device = attached.DeviceFor(record.VendorId, record.ProductId);
  if (!device) {
    return {"", Error(fmt::format("no device attached for peripheral {}", record.GetVidPid()),
                      ErrorCode::NoDevice)};
  }
  Result<int> number = device->ActiveConfigurationNumber();
  if (!number) return {"", number.error()};
  Result<usb::Configuration> config = device->HoldConfiguration(*number);
  if (!config) return {"", config.error()};
  // Declared after the configuration, so released before it.
  Result<usb::Interface> interface = config->ClaimDefaultInterface();
  if (!interface) return {"", interface.error()};
  for (const usb::EndpointInfo& endpoint : interface->Endpoints()) {
    if (endpoint.direction != direction) continue;
    if (std::optional<ActionResult> result = step(*interface, endpoint)) return *result;
  }
  return fallback;
}

}  // namespace quorvel::peripheral::detail
