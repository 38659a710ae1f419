#pragma once
// The commands that reach the hardware, as other modules ask for them: a queue's requests,
// handled by the handler of the record's type (handler.hpp, one per type, chosen by a table),
// the enrolment printout and the printers' status reads. Every command reaches the device that
// `attached` lists now under the record's ids: a handler bound to an older record of a
// replugged peripheral reaches the one plugged in now.

#include <chrono>
#include <string>
#include <string_view>

#include "common/action.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"
#include "usb/usb.hpp"

namespace quorvel::peripheral {

// The command handler of the peripheral's queue: by Type and the exact request text. A printer
// prints every request, except on a receipt printer a request of AMQP type "drawer-open" or
// "drawer-status" (its kick-port drawer, when GetKickDrawers names the printer; else an empty
// reply; on any other type's queue such a request is answered empty and touches nothing); a
// cash drawer answers "open" and "status"; any other request, and any request to
// another type, gets an empty reply and changes nothing. `started` goes to the operations that
// change something (a print, a drawer's "open", a "drawer-open").
ActionResult Action(const PeripheralList& attached, const Peripheral& record,
                    const std::string& request, const StartedFn& started = {},
                    const RequestProperties& properties = {});
// The request is for the drawer on a receipt printer's kick connector (by its AMQP type,
// "drawer-open" or "drawer-status"): on another type's queue it is answered empty.
bool IsKickDrawerRequest(const RequestProperties& properties);
// What the handler answers a request it cannot act on (one too large to take): "NOT OK" on a
// printer, an empty reply otherwise.
std::string Refusal(const Peripheral& record);

// The enrolment printout on the receipt printer: eleven writes, none of another thread's
// between them, the last (after the cut) GS ! 0, the character size back to normal. Ends at the
// first write that fails and gives its error; succeeds only when all eleven were taken.
[[nodiscard]] Status PrintActivationCode(const PeripheralList& attached, const Peripheral& printer,
                                         std::string_view code);

// Reads the condition of every listed printer whose device no exchange uses now, when it cannot
// print or a print ran since its last read: GET_PORT_STATUS, and for a receipt printer that
// answered it DLE EOT 1 to 4. Logs each change of readiness. For the USB polls.
void RefreshPrinters(const PeripheralList& attached);

// Bounds of the transfers of commands (usb::kWriteTimeout, usb::kStatusReadTimeout unless set).
struct TransferTimeouts {
  std::chrono::milliseconds write = usb::kWriteTimeout;
  std::chrono::milliseconds statusRead = usb::kStatusReadTimeout;
};
void SetTransferTimeouts(TransferTimeouts timeouts);
// Which receipt printers have a drawer on their kick connector, and its switch's wiring (none
// unless set: QUORVEL_KICK_DRAWERS and QUORVEL_KICK_DRAWER_OPEN, read at start).
void SetKickDrawers(config::KickDrawers drawers);
config::KickDrawers GetKickDrawers();
TransferTimeouts GetTransferTimeouts();

}  // namespace quorvel::peripheral
