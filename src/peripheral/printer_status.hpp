#pragma once
// Reading what a printer says about itself on a claimed interface, and noting it in the list.

#include "peripheral/list.hpp"
#include "peripheral/printer_source.hpp"
#include "peripheral/record.hpp"
#include "usb/usb.hpp"

namespace quorvel::peripheral::detail {

inline constexpr uint8_t kPrinterClass = 0x07;

// Who asks for a printer's status: a print just before its bytes (in its own claim), or the
// daemon on its own between jobs (which gives way to a print that waits for the device).
enum class StatusRead { BeforePrint, BetweenJobs };

// What the claimed interface offers the status reads.
PrinterShape shapeOf(const usb::Interface& interface, const Peripheral& printer);

// The printer's condition from its status source (printer_source.hpp). A printer-class
// interface: GET_PORT_STATUS, and between jobs, for a receipt printer, DLE EOT 2 and 4 too. A
// receipt printer of another class with a bulk IN endpoint: DLE EOT 1 (and 2 when it is
// offline) before a print, 1, 2 and 4 between jobs. DLE EOT goes to the first OUT endpoint and
// is answered on the first IN endpoint, drained first. Unknown when the printer does not tell.
// None between jobs when a print came to wait for the device meanwhile: the read gave way.
std::optional<PrinterCondition> readCondition(const PeripheralList& attached,
                                              const usb::Interface& interface,
                                              const Peripheral& printer, StatusRead who);

// DLE EOT 1 on the claimed interface of a receipt printer, for its kick connector's switch: the
// status byte, or none when the printer cannot answer (no IN endpoint), no longer asked (it
// left three in a row unanswered), in doubt, or silent within the bound a print waits.
std::optional<uint8_t> readPrinterStatus(const PeripheralList& attached,
                                         const usb::Interface& interface,
                                         const Peripheral& printer);

// Notes the condition in `attached` and logs a change of readiness: "printer 04b8:0202 out of
// paper", "... error", "... ready again", folded (readiness_log.hpp).
void noteCondition(const PeripheralList& attached, const Peripheral& printer,
                   PrinterCondition condition);

}  // namespace quorvel::peripheral::detail
