#pragma once
// What a printer said about itself: plain data, and the pure readings of its status bytes.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::peripheral {

// What a printer said about itself at its last status read. Only a printer that answers the
// printer class's GET_PORT_STATUS is ever held back; one that does not is printed to.
enum class PrinterReadiness { Unknown, Ready, PaperOut, Error };

struct PrinterCondition {
  PrinterReadiness readiness = PrinterReadiness::Unknown;
  std::optional<uint8_t> portStatus;  // the GET_PORT_STATUS byte, when it answered
  // A receipt printer's DLE EOT 1 to 4 answers, each a status byte (byte & 0x93 == 0x12) or
  // none; read between jobs only.
  std::optional<bool> paperNearEnd;
  std::optional<bool> coverOpen;

  bool CanPrint() const {
    return readiness != PrinterReadiness::PaperOut && readiness != PrinterReadiness::Error;
  }
  bool operator==(const PrinterCondition&) const = default;
};

// From the GET_PORT_STATUS byte: paper empty (0x20) first, then an error (0x08 clear).
PrinterReadiness ReadinessFromPortStatus(uint8_t portStatus);
// "out of paper", "error", "ready", "unknown".
std::string ReadinessText(PrinterReadiness readiness);
// Paper near end and cover open from the DLE EOT 2 and 4 answers; none for a byte that is not a
// status byte.
void ApplyRealtimeStatus(PrinterCondition& condition, std::optional<uint8_t> offlineCause,
                         std::optional<uint8_t> paperSensor);

}  // namespace quorvel::peripheral
