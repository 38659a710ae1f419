#pragma once
// Where a printer's status comes from, and what its answers are worth: pure decisions, apart
// from the transfers that ask (printer_status.cpp).
//
// A printer-class interface (7) answers GET_PORT_STATUS on the control pipe. A receipt printer
// whose interface is of another class (the vendor-class mode of many ESC/POS printers) but has a
// bulk IN endpoint answers DLE EOT instead: that is its only status source, asked before each
// print too. Any other printer does not tell, and is printed to.

#include <chrono>
#include <cstdint>
#include <optional>

#include "peripheral/printer_condition.hpp"

namespace quorvel::peripheral {

// What the claimed interface offers, and what the record says the printer is.
struct PrinterShape {
  uint8_t interfaceClass = 0;
  bool receipt = false;  // a RECEIPT_PRINTER record: it speaks ESC/POS
  bool bulkIn = false;
  bool out = false;  // an OUT endpoint to send DLE EOT on
};

// DLE EOT answers that did not come in a row before a printer is not asked again.
inline constexpr int kUnansweredRealtimeLimit = 3;

// Every DLE EOT answer has bits 1 and 4 set and bits 0 and 7 clear.
constexpr bool IsRealtimeStatusByte(uint8_t b) {
  return (b & 0x93) == 0x12;
}

// From the answers to DLE EOT 1 (printer) and 2 (why offline, asked only when offline): ready,
// paper out (printing stopped by paper end), an error (offline for another cause), or unknown
// when the answer to 1 is missing or not a status byte.
PrinterReadiness ReadinessFromRealtime(std::optional<uint8_t> printer,
                                       std::optional<uint8_t> offlineCause);

// What one printer, since it was plugged in, told about its status source; kept beside its
// condition (PeripheralList) and forgotten at a replug.
class PrinterStatusMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // The source to ask now: DLE EOT is no longer one once the printer stopped answering it.
  StatusSource SourceFor(const PrinterShape& shape) const;
  // Whether DLE EOT 2 and 4 may be asked between jobs, beside GET_PORT_STATUS.
  bool AsksRealtimeExtras(const PrinterShape& shape) const;

  // One DLE EOT request, answered (a status byte after it) or not; `clean`: the answer was one
  // status byte and nothing else. True once: at the answer that leaves the printer unasked from
  // now (kUnansweredRealtimeLimit in a row), to log it.
  // `now`: when the read ended; an unanswered request leaves the printer in doubt for `lateness`
  // more (its answer may still come).
  bool NoteRealtimeAnswer(bool answered, bool clean, Clock::time_point now = {},
                          Clock::duration lateness = {});
  bool RealtimeSilent() const { return silent_; }
  // Whether the IN endpoint may hold bytes no request asked for now: at the first request since
  // the plug, and after one that was not answered cleanly (a late answer lands later). A printer
  // answers nothing unasked, so after a clean answer the next request need not drain.
  bool DrainFirst() const { return drainFirst_; }
  // Until when the answer to a request that went unanswered may still come; none when it is
  // past `now`. A byte that comes then cannot be told from the answer to a new request: a read
  // between jobs waits it out (draining), a print does not ask meanwhile.
  std::optional<Clock::time_point> InDoubtUntil(Clock::time_point now) const;

  // The readiness a GET_PORT_STATUS byte stands for. Paper empty is plain; an error only from a
  // printer that has reported "no error" (0x08) since it was plugged in: before that the byte
  // cannot be trusted and the printer's status is unknown.
  PrinterReadiness FromPortStatus(uint8_t portStatus);
  bool PortStatusTrusted() const { return noErrorSeen_; }
  // True once: at the first port status that could not be trusted, to log it.
  bool TakeUntrustedNotice();

 private:
  int unanswered_ = 0;
  bool silent_ = false;
  bool drainFirst_ = true;
  Clock::time_point doubtUntil_{};
  bool noErrorSeen_ = false;
  bool untrustedSeen_ = false;
  bool untrustedTold_ = false;
};

}  // namespace quorvel::peripheral
