#pragma once
// The drawer on a receipt printer's kick connector: "drawer-open" and "drawer-status", the
// requests of those AMQP types on the printer's queue (kick_plan.hpp decides, this does the I/O).

#include "common/action.hpp"
#include "config/config.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"

namespace quorvel::peripheral {

// Pulses the drawer and reads its switch after each pulse, in one exchange with the printer (so
// never inside a print job): "OK" once the switch reads open, or once a pulse went to a
// printer whose switch cannot be read; "NOT OK" after kMaxPulses pulses with the switch shut,
// or when no pulse could be written. An empty reply, touching nothing, for a printer
// QUORVEL_KICK_DRAWERS does not name. `started` is called just before the first pulse.
ActionResult KickDrawerOpen(const PeripheralList& attached, const Peripheral& printer,
                            const StartedFn& started = {});
// The switch by DLE EOT 1: "open", "closed", or empty when it cannot be read (and for a printer
// without a drawer). Read-only.
ActionResult KickDrawerStatus(const PeripheralList& attached, const Peripheral& printer);

}  // namespace quorvel::peripheral
