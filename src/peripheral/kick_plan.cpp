/*
 * Turns a status byte into switch and online readings, and the pulse count with those readings
 * into the next pulse or the verdict. None stays distinct from false throughout: an unknown switch
 * ends the pulsing, a shut one continues it.
 */
#include "peripheral/kick_plan.hpp"

#include "peripheral/printer_source.hpp"

namespace quorvel::peripheral {

std::optional<bool> DrawerOpenFromStatus(std::optional<uint8_t> printerStatus,
                                         DrawerOpenLevel openLevel) {
  if (!printerStatus || !IsRealtimeStatusByte(*printerStatus)) return std::nullopt;
  // 0x16 has bit 0x04 set: open when openLevel is High, closed otherwise.
  const bool high = (*printerStatus & 0x04) != 0;
  return openLevel == DrawerOpenLevel::High ? high : !high;
}

std::optional<bool> OnlineFromStatus(std::optional<uint8_t> printerStatus) {
  if (!printerStatus || !IsRealtimeStatusByte(*printerStatus)) return std::nullopt;
  return (*printerStatus & 0x08) == 0;
}

KickPulse PulseFor(int attempt, std::optional<bool> online) {
  if (attempt <= 0 || online != true) return KickPulse::Realtime;
  // Online, attempts 0, 1 and 2 give DLE DC4, ESC p, DLE DC4.
  return attempt % 2 == 1 ? KickPulse::Buffered : KickPulse::Realtime;
}

KickVerdict AfterPulses(int pulses, std::optional<bool> open) {
  // A switch that cannot be read: the pulse went, as a USB drawer's "OK" says.
  if (!open || *open) return pulses > 0 ? KickVerdict::Open : KickVerdict::PulseAgain;
  return pulses < kMaxPulses ? KickVerdict::PulseAgain : KickVerdict::GiveUp;
}

}  // namespace quorvel::peripheral
