// Where a printer's status comes from and what its answers are worth, decision by decision.

#include "peripheral/printer_source.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::peripheral {
namespace {

struct SourceCase {
  std::string shape;
  PrinterShape printer;
  bool silent;  // the printer stopped answering DLE EOT
  StatusSource source;
  bool extras;  // DLE EOT 2 and 4 between jobs beside GET_PORT_STATUS
};

TEST(PrinterStatusSource, EachShapeGetsItsSource) {
  const std::vector<SourceCase> cases{
      {"printer class receipt", {0x07, true, true, true}, false, StatusSource::PortStatus, true},
      {"printer class receipt, silent",
       {0x07, true, true, true},
       true,
       StatusSource::PortStatus,
       false},
      {"printer class label", {0x07, false, true, true}, false, StatusSource::PortStatus, false},
      {"printer class receipt without IN",
       {0x07, true, false, true},
       false,
       StatusSource::PortStatus,
       false},
      {"vendor class receipt", {0xff, true, true, true}, false, StatusSource::Realtime, false},
      {"vendor class receipt, silent", {0xff, true, true, true}, true, StatusSource::None, false},
      {"vendor class receipt without IN",
       {0xff, true, false, true},
       false,
       StatusSource::None,
       false},
      {"vendor class receipt without OUT",
       {0xff, true, true, false},
       false,
       StatusSource::None,
       false},
      {"vendor class label", {0xff, false, true, true}, false, StatusSource::None, false},
  };
  for (const SourceCase& c : cases) {
    PrinterStatusMemory memory;
    for (int i = 0; c.silent && i < kUnansweredRealtimeLimit; ++i)
      memory.NoteRealtimeAnswer(false, false);
    EXPECT_EQ(memory.SourceFor(c.printer), c.source) << c.shape;
    EXPECT_EQ(memory.AsksRealtimeExtras(c.printer), c.extras) << c.shape;
  }
}

struct RealtimeCase {
  std::optional<uint8_t> printer, offlineCause;
  PrinterReadiness readiness;
};

// Figures from the ESC/POS references: ready 12, drawer pin high 16, out of paper 1a (n = 1)
// and 32 (n = 2), cover open 16 (n = 2).
TEST(PrinterStatusSource, RealtimeAnswersGiveTheReadiness) {
  const std::vector<RealtimeCase> cases{
      {0x12, std::nullopt, PrinterReadiness::Ready},
      {0x16, std::nullopt, PrinterReadiness::Ready},
      {0x1a, 0x32, PrinterReadiness::PaperOut},
      {0x1a, 0x16, PrinterReadiness::Error},
      {0x1a, 0x52, PrinterReadiness::Error},
      {0x1a, std::nullopt, PrinterReadiness::Error},
      {0x1a, 0xff, PrinterReadiness::Error},  // not a status byte: the cause is not known
      {std::nullopt, std::nullopt, PrinterReadiness::Unknown},
      {0x00, std::nullopt, PrinterReadiness::Unknown},
      {0x08, 0x32, PrinterReadiness::Unknown},
      {0x93, std::nullopt, PrinterReadiness::Unknown},
  };
  for (const RealtimeCase& c : cases) {
    EXPECT_EQ(ReadinessFromRealtime(c.printer, c.offlineCause), c.readiness)
        << std::hex << (c.printer ? int(*c.printer) : -1) << " "
        << (c.offlineCause ? int(*c.offlineCause) : -1);
  }
}

TEST(PrinterStatusSource, OnlyBytesOfTheStatusShapeAreStatusBytes) {
  for (int b = 0; b < 256; ++b) {
    const bool shaped = (b & 0x02) && (b & 0x10) && !(b & 0x01) && !(b & 0x80);
    EXPECT_EQ(IsRealtimeStatusByte(static_cast<uint8_t>(b)), shaped) << b;
  }
}

// A printer that misses a few DLE EOTs in a row is not asked again, and it is said once; one
// answer between misses starts the count again. The IN endpoint is drained before the first
// request and after one that was not answered cleanly.
TEST(PrinterStatusSource, SilenceIsCountedInARowAndToldOnce) {
  struct Step {
    bool answered, clean;
    bool silencedNow, silent, drainNext;
  };
  const std::vector<Step> steps{
      {true, true, false, false, false},  {false, false, false, false, true},
      {false, false, false, false, true}, {true, false, false, false, true},  // a stray byte
      {true, true, false, false, false},  {false, false, false, false, true},
      {false, false, false, false, true}, {false, false, true, true, true},
      {false, false, false, true, true},  {true, true, false, true, false},
  };
  PrinterStatusMemory memory;
  EXPECT_TRUE(memory.DrainFirst());
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(memory.NoteRealtimeAnswer(s.answered, s.clean), s.silencedNow) << "step " << i;
    EXPECT_EQ(memory.RealtimeSilent(), s.silent) << "step " << i;
    EXPECT_EQ(memory.DrainFirst(), s.drainNext) << "step " << i;
  }
}

// Paper empty is believed at once; an error only from a printer that has said "no error" since
// it was plugged in. The untrusted status is told once.
TEST(PrinterStatusSource, PortStatusErrorIsBelievedOnlyAfterANoErrorSincePlug) {
  struct Step {
    uint8_t port;
    PrinterReadiness readiness;
    bool trusted, toldNow;
  };
  const std::vector<std::vector<Step>> runs{
      // A device that answers 00 for ever: printed to as unknown.
      {{0x00, PrinterReadiness::Unknown, false, true},
       {0x00, PrinterReadiness::Unknown, false, false},
       {0x20, PrinterReadiness::PaperOut, false, false},
       {0x00, PrinterReadiness::Unknown, false, false}},
      // A conforming printer: ready, then its errors are believed.
      {{0x18, PrinterReadiness::Ready, true, false},
       {0x00, PrinterReadiness::Error, true, false},
       {0x10, PrinterReadiness::Error, true, false},
       {0x20, PrinterReadiness::PaperOut, true, false},
       {0x18, PrinterReadiness::Ready, true, false}},
      // Plugged in with its cover open, then closed.
      {{0x10, PrinterReadiness::Unknown, false, true},
       {0x18, PrinterReadiness::Ready, true, false},
       {0x10, PrinterReadiness::Error, true, false}},
      // Paper empty with no error set counts as a no-error report.
      {{0x28, PrinterReadiness::PaperOut, true, false},
       {0x00, PrinterReadiness::Error, true, false}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    PrinterStatusMemory memory;
    for (size_t i = 0; i < runs[r].size(); ++i) {
      const Step& s = runs[r][i];
      EXPECT_EQ(memory.FromPortStatus(s.port), s.readiness) << "run " << r << " step " << i;
      EXPECT_EQ(memory.PortStatusTrusted(), s.trusted) << "run " << r << " step " << i;
      EXPECT_EQ(memory.TakeUntrustedNotice(), s.toldNow) << "run " << r << " step " << i;
    }
  }
}

}  // namespace
}  // namespace quorvel::peripheral
