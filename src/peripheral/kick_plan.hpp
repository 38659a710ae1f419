#pragma once
// The drawer on a receipt printer's kick connector: which pulse to send, what the switch says
// and when a "drawer-open" is done. Pure decisions, no I/O (kick_drawer.cpp does that).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.hpp"

namespace quorvel::peripheral {

// The AMQP types of the two requests a receipt printer's queue takes beside prints.
inline constexpr std::string_view kDrawerOpenType = "drawer-open";
inline constexpr std::string_view kDrawerStatusType = "drawer-status";

// Which level of the connector's pin 3 (DLE EOT 1, bit 0x04) means the drawer is open.
using config::DrawerOpenLevel;

// The two pulses. DLE DC4 1 m t is a real-time command: executed at once, also while the
// printer is stopped for paper end or an open cover, and never queued behind print data.
// ESC p m t1 t2 goes through the print buffer: a stopped printer holds it and would open the
// drawer whenever it prints again, so it is sent only to a printer that says it is online.
enum class KickPulse { Realtime, Buffered };

// The bytes of each, on pin 2 (m = 0: the pin every drawer cable uses; pin 5 is a second
// drawer's). DLE DC4: on for t x 100 ms and off as long, t = 1: 100 ms, the shortest it has and
// within the 50 to 200 ms drawer solenoids are made for. ESC p: on 50 x 2 ms = 100 ms, the same
// kick, off 250 x 2 ms = 500 ms, so the solenoid's duty stays under the 20 % the makers'
// references ask for (off at least four times on).
inline constexpr uint8_t kRealtimePulse[] = {0x10, 0x14, 0x01, 0x00, 0x01};
inline constexpr uint8_t kBufferedPulse[] = {0x1B, 0x70, 0x00, 50, 250};

// At most this many pulses per "drawer-open": a drawer that stays shut after them is jammed,
// locked or not connected, and kicking on only heats its solenoid.
inline constexpr int kMaxPulses = 3;
// After each pulse the switch is read this long for the drawer to spring open (the pulse
// itself takes 200 ms at most), every kSwitchReadEvery.
inline constexpr std::chrono::milliseconds kOpenBound{600};
inline constexpr std::chrono::milliseconds kSwitchReadEvery{50};

// The drawer's state from a DLE EOT 1 answer: open or closed; none when there is no answer or
// it is no status byte.
std::optional<bool> DrawerOpenFromStatus(std::optional<uint8_t> printerStatus,
                                         DrawerOpenLevel openLevel);

// Whether a DLE EOT 1 answer says the printer is online (bit 0x08 clear); none without one.
std::optional<bool> OnlineFromStatus(std::optional<uint8_t> printerStatus);

// The pulse of attempt `attempt` (from 0): the real-time pulse first; after it, a printer that
// says it is online gets ESC p and DLE DC4 in turn (one of the older models that ignore DLE DC4
// opens at ESC p); any other only DLE DC4 again.
KickPulse PulseFor(int attempt, std::optional<bool> online);

// What comes after `pulses` pulses and the switch's reading since the last (none: unreadable).
enum class KickVerdict { Open, PulseAgain, GiveUp };
KickVerdict AfterPulses(int pulses, std::optional<bool> open);

}  // namespace quorvel::peripheral
