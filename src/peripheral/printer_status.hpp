#pragma once
// Reading what a printer says about itself on a claimed interface, and noting it in the list.

#include "peripheral/list.hpp"
#include "peripheral/record.hpp"
#include "usb/usb.hpp"

namespace quorvel::peripheral::detail {

inline constexpr uint8_t kPrinterClass = 0x07;

// GET_PORT_STATUS (printer-class interfaces only); with `realtime`, for a receipt printer that
// answered it, DLE EOT 2 and 4 too (written to the first OUT endpoint, answered on the first IN
// endpoint). Unknown when the printer does not answer.
PrinterCondition readCondition(const usb::Interface& interface, const Peripheral& printer,
                               bool realtime);

// Notes the condition in `attached` and logs a change of readiness: "printer 04b8:0202 out of
// paper", "... error", "... ready again", folded (readiness_log.hpp).
void noteCondition(const PeripheralList& attached, const Peripheral& printer,
                   PrinterCondition condition);

}  // namespace quorvel::peripheral::detail
