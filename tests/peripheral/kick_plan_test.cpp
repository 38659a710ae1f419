// The kick-port drawer's decisions: the switch from DLE EOT 1, which pulse each attempt sends,
// and when a "drawer-open" is done, pulses again or gives up. The sequence runs as the handler
// runs it, against scripted switch readings.

#include "peripheral/kick_plan.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::peripheral {
namespace {

struct PinCase {
  std::optional<uint8_t> answer;
  DrawerOpenLevel level;
  std::optional<bool> open;
  std::optional<bool> online;
};

TEST(KickPlan, TheSwitchAndTheLineFromDleEotOne) {
  const std::vector<PinCase> cases{
      {0x12, DrawerOpenLevel::Low, true, true},    // pin 3 low, wired open-low: open
      {0x16, DrawerOpenLevel::Low, false, true},   // pin 3 high: shut
      {0x12, DrawerOpenLevel::High, false, true},  // the other wiring reads the other way
      {0x16, DrawerOpenLevel::High, true, true},
      {0x1A, DrawerOpenLevel::Low, true, false},  // out of paper: offline, the pin still tells
      {0x1E, DrawerOpenLevel::High, true, false},
      {0x04, DrawerOpenLevel::Low, std::nullopt, std::nullopt},  // no status byte
      {0x97, DrawerOpenLevel::High, std::nullopt, std::nullopt},
      {std::nullopt, DrawerOpenLevel::Low, std::nullopt, std::nullopt},  // no answer
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.answer ? std::to_string(*c.answer) : "none");
    EXPECT_EQ(DrawerOpenFromStatus(c.answer, c.level), c.open);
    EXPECT_EQ(OnlineFromStatus(c.answer), c.online);
  }
}

// One "drawer-open" as the handler makes it: pulse, read, decide; the pulses it sent and its end.
struct KickRun {
  std::vector<KickPulse> pulses;
  KickVerdict end = KickVerdict::PulseAgain;
};

KickRun drawerOpen(std::optional<bool> online, const std::vector<std::optional<bool>>& readings) {
  KickRun run;
  for (size_t i = 0;; ++i) {
    run.pulses.push_back(PulseFor(static_cast<int>(i), online));
    const std::optional<bool> open = i < readings.size() ? readings[i] : false;
    run.end = AfterPulses(static_cast<int>(run.pulses.size()), open);
    if (run.end != KickVerdict::PulseAgain) return run;
    if (run.pulses.size() > 10) return run;  // a plan that never ends fails below
  }
}

struct SequenceCase {
  std::string what;
  std::optional<bool> online;
  std::vector<std::optional<bool>> readings;  // the switch after each pulse (none: unreadable)
  std::vector<KickPulse> pulses;
  KickVerdict end;
};

TEST(KickPlan, RealTimePulseFirstEscPBetweenOnlyForAnOnlinePrinterAtMostThree) {
  using enum KickPulse;
  const std::vector<SequenceCase> cases{
      {"opens at once", true, {true}, {Realtime}, KickVerdict::Open},
      {"opens at once, offline", false, {true}, {Realtime}, KickVerdict::Open},
      {"opens at the second pulse", true, {false, true}, {Realtime, Buffered}, KickVerdict::Open},
      {"an old printer opens at ESC p",
       true,
       {false, true},
       {Realtime, Buffered},
       KickVerdict::Open},
      {"offline: ESC p would wait in the buffer",
       false,
       {false, true},
       {Realtime, Realtime},
       KickVerdict::Open},
      {"never opens",
       true,
       {false, false, false},
       {Realtime, Buffered, Realtime},
       KickVerdict::GiveUp},
      {"never opens, offline", false, {}, {Realtime, Realtime, Realtime}, KickVerdict::GiveUp},
      {"no line state known",
       std::nullopt,
       {},
       {Realtime, Realtime, Realtime},
       KickVerdict::GiveUp},
      {"the switch cannot be read: the pulse went",
       std::nullopt,
       {std::nullopt},
       {Realtime},
       KickVerdict::Open},
      {"the switch stops answering",
       true,
       {false, std::nullopt},
       {Realtime, Buffered},
       KickVerdict::Open},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const KickRun run = drawerOpen(c.online, c.readings);
    EXPECT_EQ(run.pulses, c.pulses);
    EXPECT_EQ(run.end, c.end);
    EXPECT_LE(static_cast<int>(run.pulses.size()), kMaxPulses);
  }
  EXPECT_EQ(AfterPulses(0, std::nullopt), KickVerdict::PulseAgain) << "no pulse, no OK";
}

TEST(KickPlan, ThePulsesBytes) {
  // DLE DC4 1, pin 2, 100 ms; ESC p, pin 2, 100 ms on and 500 ms off (duty under 20 %).
  EXPECT_EQ(std::vector<uint8_t>(std::begin(kRealtimePulse), std::end(kRealtimePulse)),
            (std::vector<uint8_t>{0x10, 0x14, 0x01, 0x00, 0x01}));
  EXPECT_EQ(std::vector<uint8_t>(std::begin(kBufferedPulse), std::end(kBufferedPulse)),
            (std::vector<uint8_t>{0x1B, 0x70, 0x00, 0x32, 0xFA}));
  EXPECT_GE(kBufferedPulse[4], 4 * kBufferedPulse[3]);
}

}  // namespace
}  // namespace quorvel::peripheral
