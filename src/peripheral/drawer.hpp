#pragma once
// The cash drawers' handler and the drawer's operations.

#include <string>

#include "common/action.hpp"
#include "peripheral/handler.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"

namespace quorvel::peripheral {

// "open" opens the drawer, "status" reads it; any other request (compared byte for byte: no
// case folding, no trimming) is answered empty and changes nothing.
class DrawerHandler final : public Handler {
 public:
  ActionResult Act(const PeripheralList& attached, const Peripheral& drawer,
                   const std::string& request, const StartedFn& started,
                   const RequestProperties& properties) const override;
  std::string Refusal() const override;  // empty
};

// Writes 5E 48 48 to the first OUT endpoint: "OK"; "NOT OK" (with the error when the write
// failed or moved nothing); empty with the error when the device cannot be reached.
// `started` is called once the interface is claimed, just before the write.
ActionResult CashDrawerOpen(const PeripheralList& attached, const Peripheral& drawer,
                            const StartedFn& started = {});
// Reads the status byte from each IN endpoint in turn: "closed" (00), "open" (80); empty with
// "unknown status" when none tells.
ActionResult CashDrawerStatus(const PeripheralList& attached, const Peripheral& drawer);

}  // namespace quorvel::peripheral
