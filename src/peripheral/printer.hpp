#pragma once
// The printers' handler (receipt, barcode and regular printers) and the printer's operations.

#include <string>
#include <string_view>

#include "common/action.hpp"
#include "common/error.hpp"
#include "peripheral/handler.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"

namespace quorvel::peripheral {

// Every request is a print job: its bytes go to the printer as they are. On a receipt printer,
// a request of AMQP type exactly "drawer-open" or "drawer-status" is for the drawer on its kick
// connector instead (kick_drawer.hpp), its body unread; any other type is a print.
class PrinterHandler final : public Handler {
 public:
  ActionResult Act(const PeripheralList& attached, const Peripheral& printer,
                   const std::string& request, const StartedFn& started,
                   const RequestProperties& properties) const override;
  std::string Refusal() const override;  // "NOT OK"
};

// Writes `payload` byte for byte to the first OUT endpoint of the device listed under the
// printer's ids, in transfers of whole packets each bounded by the write time-out (the printer
// sees one transfer's bytes and packets). "OK"; "NOT OK" when interface 0 has no OUT endpoint
// or the printer says it cannot print (nothing written); empty with the error otherwise
// ("could not write data to <endpoint>" when nothing moved). `started` is called once the
// printer may take bytes, just before the first write. The outcome: done when the printer took
// every byte; not done when it took none (refused, not reached, its first packet stalled or
// timed out); unknown when a transfer failed after it took some (an empty reply, also when it
// ended the transfer early). The bytes it took are given in every case.
ActionResult Print(const PeripheralList& attached, const Peripheral& printer,
                   std::string_view payload, const StartedFn& started = {});

// The box's own commands. Each fails when its write did not reach the printer ("NOT OK"
// included) or when it sent nothing. Println: Print, then Feed(1). InitPrint: ESC @. Feed:
// ESC d n (n 0 to 255, else an error and nothing sent). SetFontSize: GS ! 20 (2), 30 (3), else
// 10. CutPaper: LF, ESC i. The enrolment printout made of them, PrintActivationCode, is in the
// module's face (commands.hpp).
Status Println(const PeripheralList& attached, const Peripheral& printer, std::string_view payload);
Status InitPrint(const PeripheralList& attached, const Peripheral& printer);
Status Feed(const PeripheralList& attached, const Peripheral& printer, int n);
Status SetFontSize(const PeripheralList& attached, const Peripheral& printer, int size);
Status CutPaper(const PeripheralList& attached, const Peripheral& printer);

}  // namespace quorvel::peripheral
