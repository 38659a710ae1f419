#include "peripheral/exchange.hpp"

#include <fmt/format.h>

namespace quorvel::peripheral::detail {

namespace {

// The device could not be reached: nothing went to it.
ActionResult unreached(Error error) {
  ActionResult result{"", std::move(error)};
  result.outcome = Outcome::NotDone;
  return result;
}

}  // namespace

ActionResult exchange(const PeripheralList& attached, const Peripheral& record,
                      usb::Direction direction, const Step& step, ActionResult fallback) {
  // The device listed now under the record's ids: a handler bound to an older record of the
  // same peripheral reaches the device that is plugged in now.
  std::shared_ptr<usb::Device> device = attached.DeviceFor(record.VendorId, record.ProductId);
  if (!device) {
    return unreached(Error(fmt::format("no device attached for peripheral {}", record.GetVidPid()),
                           ErrorCode::NoDevice));
  }
  Result<int> number = device->ActiveConfigurationNumber();
  if (!number) return unreached(number.error());
  Result<usb::Configuration> config = device->HoldConfiguration(*number);
  if (!config) return unreached(config.error());
  // Declared after the configuration, so released before it.
  Result<usb::Interface> interface = config->ClaimDefaultInterface();
  if (!interface) return unreached(interface.error());
  for (const usb::EndpointInfo& endpoint : interface->Endpoints()) {
    if (endpoint.direction != direction) continue;
    if (std::optional<ActionResult> result = step(*interface, endpoint)) return *result;
  }
  return fallback;
}

}  // namespace quorvel::peripheral::detail
