#pragma once
// What a printer said about itself: plain data, and the pure readings of its status bytes.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::peripheral {

// What a printer said about itself at its last status read. Only a printer that answers its
// status source is ever held back; one that does not is printed to.
enum class PrinterReadiness { Unknown, Ready, PaperOut, Error };

// Where the status comes from: GET_PORT_STATUS (printer-class interfaces), DLE EOT (receipt
// printers in a vendor-class mode), or nowhere.
enum class StatusSource { None, PortStatus, Realtime };

struct PrinterCondition {
  PrinterReadiness readiness = PrinterReadiness::Unknown;
  std::optional<uint8_t> portStatus;  // the GET_PORT_STATUS byte, when it answered
  // A receipt printer's DLE EOT 1 to 4 answers, each a status byte (byte & 0x93 == 0x12) or
  // none; read between jobs only.
  std::optional<bool> paperNearEnd;
  std::optional<bool> coverOpen;
  StatusSource source = StatusSource::None;
  // The port status never said "no error" since the plug: an error in it is not believed.
  bool portStatusUntrusted = false;
  // The printer stopped answering DLE EOT: not asked again until it is plugged in again.
  bool realtimeSilent = false;

  bool CanPrint() const {
    return readiness != PrinterReadiness::PaperOut && readiness != PrinterReadiness::Error;
  }
  bool operator==(const PrinterCondition&) const = default;
};

// From the GET_PORT_STATUS byte: paper empty (0x20) first, then an error (0x08 clear).
PrinterReadiness ReadinessFromPortStatus(uint8_t portStatus);
// "out of paper", "error", "ready", "unknown".
std::string ReadinessText(PrinterReadiness readiness);
// "port status", "DLE EOT", "none".
std::string SourceText(StatusSource source);
// Paper near end and cover open from the DLE EOT 2 and 4 answers; none for a byte that is not a
// status byte.
void ApplyRealtimeStatus(PrinterCondition& condition, std::optional<uint8_t> offlineCause,
                         std::optional<uint8_t> paperSensor);

}  // namespace quorvel::peripheral
