/*
 * Picks the channel a printer's status is asked on and turns the raw bytes into a readiness. The
 * memory learns from the answers: repeated silence ends the DLE EOT queries, and port errors are
 * believed only after a no-error bit was seen. It takes no lock itself;
 * PeripheralList::WithStatusMemory runs changes under the list's.
 */
#include "peripheral/printer_source.hpp"

namespace quorvel::peripheral {
namespace {

constexpr uint8_t kPrinterClass = 0x07;
constexpr uint8_t kPaperEmpty = 0x20;
constexpr uint8_t kNoError = 0x08;
constexpr uint8_t kOffline = 0x08;            // DLE EOT 1
constexpr uint8_t kStoppedByPaperEnd = 0x20;  // DLE EOT 2

}  // namespace

PrinterReadiness ReadinessFromRealtime(std::optional<uint8_t> printer,
                                       std::optional<uint8_t> offlineCause) {
  // Unknown still lets a print through (CanPrint). 0x12 gives Ready; 0x1A with cause 0x32 gives
  // PaperOut.
  if (!printer || !IsRealtimeStatusByte(*printer)) return PrinterReadiness::Unknown;
  if ((*printer & kOffline) == 0) return PrinterReadiness::Ready;
  if (offlineCause && IsRealtimeStatusByte(*offlineCause) &&
      (*offlineCause & kStoppedByPaperEnd) != 0) {
    return PrinterReadiness::PaperOut;
  }
  // Offline for a cover, an error or a cause it did not tell: it cannot print either way.
  return PrinterReadiness::Error;
}

StatusSource PrinterStatusMemory::SourceFor(const PrinterShape& shape) const {
  if (shape.interfaceClass == kPrinterClass) return StatusSource::PortStatus;
  if (shape.receipt && shape.bulkIn && shape.out && !silent_) return StatusSource::Realtime;
  return StatusSource::None;
}

bool PrinterStatusMemory::AsksRealtimeExtras(const PrinterShape& shape) const {
  return shape.interfaceClass == kPrinterClass && shape.receipt && shape.bulkIn && shape.out &&
         !silent_;
}

bool PrinterStatusMemory::NoteRealtimeAnswer(bool answered, bool clean, Clock::time_point now,
                                             Clock::duration lateness) {
  drainFirst_ = !(answered && clean);
  // A late answer may still arrive until then; a later answer does not shorten this.
  if (!answered) doubtUntil_ = now + lateness;
  if (silent_) return false;
  if (answered) {
    unanswered_ = 0;
    return false;
  }
  // Only consecutive misses count, and true is returned just once, on the miss that reaches the
  // limit.
  if (++unanswered_ < kUnansweredRealtimeLimit) return false;
  silent_ = true;
  return true;
}

std::optional<PrinterStatusMemory::Clock::time_point> PrinterStatusMemory::InDoubtUntil(
    Clock::time_point now) const {
  if (doubtUntil_ <= now) return std::nullopt;
  return doubtUntil_;
}

PrinterReadiness PrinterStatusMemory::FromPortStatus(uint8_t portStatus) {
  // Noted before the paper check, so 0x28 returns PaperOut yet makes a later 0x00 an Error instead
  // of Unknown.
  if ((portStatus & kNoError) != 0) noErrorSeen_ = true;
  if ((portStatus & kPaperEmpty) != 0) return PrinterReadiness::PaperOut;
  if ((portStatus & kNoError) != 0) return PrinterReadiness::Ready;
  if (noErrorSeen_) return PrinterReadiness::Error;
  untrustedSeen_ = true;
  return PrinterReadiness::Unknown;
}

bool PrinterStatusMemory::TakeUntrustedNotice() {
  if (!untrustedSeen_ || untrustedTold_) return false;
  untrustedTold_ = true;
  return true;
}

}  // namespace quorvel::peripheral
