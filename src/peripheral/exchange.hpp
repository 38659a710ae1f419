#pragma once
// The device exchange under every printer and drawer command: find the device `attached` lists
// under the record's ids, hold its active configuration, claim interface 0, show the endpoints of
// one direction to the command's step, and release interface and configuration on every way out.

#include <functional>
#include <optional>

#include "common/action.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"
#include "usb/usb.hpp"

namespace quorvel::peripheral::detail {

// Sees one endpoint; gives the command's result, or nothing to go on with the next endpoint.
using Step = std::function<std::optional<ActionResult>(const usb::Interface& interface,
                                                       const usb::EndpointInfo& endpoint)>;

// Gives the step's result, `fallback` when no endpoint of `direction` gave one, or an empty
// reply with the error (Outcome::NotDone) when the device cannot be reached.
ActionResult exchange(const PeripheralList& attached, const Peripheral& record,
                      usb::Direction direction, const Step& step, ActionResult fallback);

}  // namespace quorvel::peripheral::detail
