// Receipt printer commands through the real USB layer against emulated printers.

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "peripheral/exchange.hpp"
#include "peripheral/printer.hpp"
#include "peripheral/printer_status.hpp"
#include "peripheral/testing.hpp"
#include "support/log_capture.hpp"
#include "usb_fixture.hpp"

namespace quorvel::peripheral::test {
namespace {

class PrinterTest : public UsbPeripheralTest {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, ActivationCodeIsElevenWritesInOrderEndingAtNormalSize) {
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  const Status printed = PrintActivationCode(list_, *printer.record, "7F3C-92AB");
  EXPECT_TRUE(printed) << printed.error().Text();
  EXPECT_EQ(writes(printer.plugged.id), (std::vector<Bytes>{
                                            {0x1B, 0x40},
                                            {0x1B, 0x64, 0x05},
                                            {0x1D, 0x21, 0x10},
                                            BytesOf("Aktiveringskode"),
                                            {0x1B, 0x64, 0x01},
                                            {0x1D, 0x21, 0x30},
                                            BytesOf("7F3C-92AB"),
                                            {0x1B, 0x64, 0x01},
                                            {0x1B, 0x64, 0x08},
                                            {0x0A, 0x1B, 0x69},
                                            {0x1D, 0x21, 0x00},
                                        }));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, ActivationCodePrintoutEndsAtTheFirstWriteThePrinterDoesNotTake) {
  struct Case {
    const char* name;
    usbemu::DeviceSpec spec;
    const char* error;  // part of the error text
  };
  usbemu::DeviceSpec stallsOnce = usbemu::ReceiptPrinter();
  stallsOnce.stalls = 1;
  const std::vector<Case> cases{
      {"stalls once", stallsOnce, "stall"},
      {"no OUT endpoint", usbemu::InOnlyPrinter(), "NOT OK"},
  };
  for (const Case& c : cases) {
    peripheral::Clear(list_);
    auto printer = attach(c.spec, "RECEIPT_PRINTER");
    quorvel::test::LogCapture log;
    const Status printed = PrintActivationCode(list_, *printer.record, "7F3C-92AB");
    ASSERT_FALSE(printed) << c.name;
    EXPECT_NE(printed.error().Text().find(c.error), std::string::npos) << printed.error().Text();
    // Nothing after the failed write: no label or code without its start.
    EXPECT_TRUE(writes(printer.plugged.id).empty()) << c.name;
    EXPECT_EQ(log.Text().find("7F3C-92AB"), std::string::npos) << log.Text();
  }
  // The printer that stalled once takes the whole printout the next time.
  peripheral::Clear(list_);
  auto printer = attach(stallsOnce, "RECEIPT_PRINTER");
  EXPECT_FALSE(PrintActivationCode(list_, *printer.record, "7F3C-92AB"));
  EXPECT_TRUE(PrintActivationCode(list_, *printer.record, "7F3C-92AB"));
  EXPECT_EQ(writes(printer.plugged.id).size(), 11u);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, PrintSendsThePayloadUnchangedInOneWrite) {
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  const std::string escpos("\x1b\x40\x1b\x61\x01Total\n\x00\x1d\x56\x41\x10", 16);
  const std::string utf8 = "Blåbærsyltetøy 12,50 €\r\n";
  const std::string big(100000, 'x');
  for (const std::string& payload : {escpos, utf8, big}) {
    ActionResult result = Print(list_, *printer.record, payload);
    EXPECT_EQ(result.reply, "OK");
    EXPECT_FALSE(result.error) << result.error->Text();
  }
  EXPECT_EQ(writes(printer.plugged.id),
            (std::vector<Bytes>{BytesOf(escpos), BytesOf(utf8), BytesOf(big)}));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, EmptyPayloadIsAZeroLengthWriteWithAnError) {
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  quorvel::test::LogCapture log;
  ActionResult result = Print(list_, *printer.record, "");
  EXPECT_EQ(result.reply, "");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text(),
            "could not write data to ep #1 OUT (address 0x01) bulk [64 bytes]");
  EXPECT_TRUE(
      log.Contains("ep #1 OUT (address 0x01) bulk [64 bytes].Write([1]): 0 bytes written, "
                   "returned error is <nil>\n"))
      << log.Text();
  EXPECT_EQ(writes(printer.plugged.id), std::vector<Bytes>{Bytes{}});
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, PrinterWithoutOutEndpointAnswersNotOk) {
  auto printer = attach(usbemu::InOnlyPrinter(), "RECEIPT_PRINTER");
  ActionResult result = Print(list_, *printer.record, "hello");
  EXPECT_EQ(result.reply, "NOT OK");
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(writes(printer.plugged.id).empty());
}

// Each command sends its bytes and says so; one that sends nothing fails with a text that says
// why, never a success.
TEST_F(PrinterTest, BoxCommandsSendTheirBytes) {
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  struct Case {
    const char* name;
    std::function<Status(const Peripheral&)> run;
    std::vector<Bytes> sent;
    const char* error = nullptr;  // part of the error text; none: it succeeds
  };
  const std::vector<Case> cases{
      {"InitPrint", [this](const Peripheral& p) { return InitPrint(list_, p); }, {{0x1B, 0x40}}},
      {"CutPaper",
       [this](const Peripheral& p) { return CutPaper(list_, p); },
       {{0x0A, 0x1B, 0x69}}},
      {"Feed 0", [this](const Peripheral& p) { return Feed(list_, p, 0); }, {{0x1B, 0x64, 0x00}}},
      {"Feed 9", [this](const Peripheral& p) { return Feed(list_, p, 9); }, {{0x1B, 0x64, 0x09}}},
      {"Feed 12", [this](const Peripheral& p) { return Feed(list_, p, 12); }, {{0x1B, 0x64, 0x0C}}},
      {"Feed 100",
       [this](const Peripheral& p) { return Feed(list_, p, 100); },
       {{0x1B, 0x64, 0x64}}},
      {"Feed 255",
       [this](const Peripheral& p) { return Feed(list_, p, 255); },
       {{0x1B, 0x64, 0xFF}}},
      {"Feed 256",
       [this](const Peripheral& p) { return Feed(list_, p, 256); },
       {},
       "cannot feed 256 lines: ESC d takes 0 to 255; nothing sent"},
      {"Feed -1",
       [this](const Peripheral& p) { return Feed(list_, p, -1); },
       {},
       "cannot feed -1 lines: ESC d takes 0 to 255; nothing sent"},
      {"SetFontSize 0",
       [this](const Peripheral& p) { return SetFontSize(list_, p, 0); },
       {{0x1D, 0x21, 0x10}}},
      {"SetFontSize 1",
       [this](const Peripheral& p) { return SetFontSize(list_, p, 1); },
       {{0x1D, 0x21, 0x10}}},
      {"SetFontSize 2",
       [this](const Peripheral& p) { return SetFontSize(list_, p, 2); },
       {{0x1D, 0x21, 0x20}}},
      {"SetFontSize 3",
       [this](const Peripheral& p) { return SetFontSize(list_, p, 3); },
       {{0x1D, 0x21, 0x30}}},
      {"SetFontSize 4",
       [this](const Peripheral& p) { return SetFontSize(list_, p, 4); },
       {{0x1D, 0x21, 0x10}}},
      {"SetFontSize -1",
       [this](const Peripheral& p) { return SetFontSize(list_, p, -1); },
       {{0x1D, 0x21, 0x10}}},
      {"Println",
       [this](const Peripheral& p) { return Println(list_, p, "Hej"); },
       {BytesOf("Hej"), {0x1B, 0x64, 0x01}}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status done = c.run(*printer.record);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), c.error);
    } else {
      EXPECT_TRUE(done) << done.error().Text();
    }
    auto all = writes(printer.plugged.id);
    ASSERT_GE(all.size(), seen);
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<long>(seen), all.end()), c.sent);
    seen = all.size();
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, StalledOrStuckPrinterGivesAnErrorAndIsReleased) {
  SetTransferTimeouts({300ms, 300ms});
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");

  ASSERT_TRUE(bed_->SetMode(printer.plugged.id, usbemu::Mode::Hang));
  auto started = std::chrono::steady_clock::now();
  ActionResult stuck = Print(list_, *printer.record, "ticket");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(stuck.reply, "");
  ASSERT_TRUE(stuck.error);
  EXPECT_EQ(stuck.error->Code(), ErrorCode::Timeout) << stuck.error->Text();
  // It took nothing: not done, safe to send again.
  EXPECT_EQ(stuck.outcome, Outcome::NotDone);
  EXPECT_EQ(stuck.bytes, 0u);

  ASSERT_TRUE(bed_->SetMode(printer.plugged.id, usbemu::Mode::Stall));
  ActionResult stalled = Print(list_, *printer.record, "ticket");
  EXPECT_EQ(stalled.reply, "");
  ASSERT_TRUE(stalled.error);
  EXPECT_NE(stalled.error->Text().find("stall"), std::string::npos) << stalled.error->Text();
  EXPECT_EQ(stalled.outcome, Outcome::NotDone);
  EXPECT_EQ(stalled.bytes, 0u);

  // Interface and configuration were released: the next command goes through.
  ASSERT_TRUE(bed_->SetMode(printer.plugged.id, usbemu::Mode::Normal));
  ActionResult printed = Print(list_, *printer.record, "ticket");
  EXPECT_EQ(printed.reply, "OK");
  EXPECT_EQ(printed.outcome, Outcome::Done);
  EXPECT_EQ(printed.bytes, 6u);
  EXPECT_EQ(writes(printer.plugged.id), std::vector<Bytes>{BytesOf("ticket")});
}

// A job bounded by its progress: one that takes longer than the time-out in all still prints on
// a printer that keeps taking bytes; one the printer stops taking ends after one time-out.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, SlowPrinterFinishesALongJobAndAStuckOneEndsAfterTheTimeOut) {
  SetTransferTimeouts({1s, 1s});
  usbemu::DeviceSpec slow = usbemu::ReceiptPrinter();
  slow.rate = 64 * 1024;  // 3 s for the job below, three times the bound
  auto printer = attach(slow, "RECEIPT_PRINTER");
  const std::string job(192 * 1024 + 17, 'r');
  auto started = std::chrono::steady_clock::now();
  ActionResult printed = Print(list_, *printer.record, job);
  EXPECT_EQ(printed.reply, "OK") << (printed.error ? printed.error->Text() : "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(writes(printer.plugged.id), std::vector<Bytes>{BytesOf(job)});
  EXPECT_EQ(printed.outcome, Outcome::Done);
  EXPECT_EQ(printed.bytes, job.size());

  // Stuck half-way: the bytes taken so far stay taken, the job ends one time-out later.
  ASSERT_TRUE(bed_->SetRate(printer.plugged.id, 0));
  ASSERT_TRUE(bed_->SetMode(printer.plugged.id, usbemu::Mode::Hang));
  started = std::chrono::steady_clock::now();
  ActionResult stuck = Print(list_, *printer.record, job);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stuck.reply, "");
  ASSERT_TRUE(stuck.error);
  EXPECT_EQ(stuck.error->Code(), ErrorCode::Timeout) << stuck.error->Text();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, UnplugDuringACommandIsAnErrorAndAReplugIsReachedByTheOldRecord) {
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  ASSERT_TRUE(bed_->SetMode(printer.plugged.id, usbemu::Mode::Hang));
  auto pending =
      std::async(std::launch::async, [&] { return Print(list_, *printer.record, "lost"); });
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(bed_->Unplug(printer.plugged.id));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  ActionResult lost = pending.get();
  EXPECT_EQ(lost.reply, "");
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->Code(), ErrorCode::NoDevice) << lost.error->Text();

  // The monitor unlists it: commands find no device.
  ASSERT_TRUE(list_.RemoveAsGone(printer.record));
  EXPECT_EQ(list_.StateOf(*printer.record).event, "remove");
  ActionResult unlisted = Action(list_, *printer.record, "again");
  EXPECT_EQ(unlisted.reply, "");
  ASSERT_TRUE(unlisted.error);
  EXPECT_EQ(unlisted.error->Code(), ErrorCode::NoDevice);
  EXPECT_EQ(unlisted.outcome, Outcome::NotDone);
  EXPECT_EQ(unlisted.bytes, 0u);

  // Plugged in again (a new record, a new device): the handler bound to the old record reaches it.
  auto back = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  EXPECT_NE(back.plugged.id, printer.plugged.id);
  ActionResult reached = Action(list_, *printer.record, "again");
  EXPECT_EQ(reached.reply, "OK");
  EXPECT_EQ(writes(back.plugged.id), std::vector<Bytes>{BytesOf("again")});
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterTest, TheLastListedRecordWithTheIdsWins) {
  auto first = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  auto secondPlug = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(secondPlug);
  auto second = makeRecord(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER", secondPlug->deviceAddress);
  ASSERT_TRUE(second.record);
  list_.Add(second.record, second.device);
  EXPECT_EQ(first.record->MessageQueueName(), second.record->MessageQueueName());

  EXPECT_EQ(Print(list_, *first.record, "to the later one").reply, "OK");
  EXPECT_TRUE(writes(first.plugged.id).empty());
  EXPECT_EQ(writes(secondPlug->id), std::vector<Bytes>{BytesOf("to the later one")});
}

TEST_F(PrinterTest, UnlistedPrinterPrintsNothing) {
  auto plugged = bed_->Plug(usbemu::ReceiptPrinter());
  ASSERT_TRUE(plugged);
  Peripheral lineprint;  // the remembered printer before any was seen
  lineprint.VendorId = "04b8";
  lineprint.ProductId = "0202";
  lineprint.Type = "RECEIPT_PRINTER";
  ActionResult result = Print(list_, lineprint, "x");
  EXPECT_EQ(result.reply, "");
  ASSERT_TRUE(result.error);
  const Status printed = PrintActivationCode(list_, lineprint, "code");
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().Code(), ErrorCode::NoDevice) << printed.error().Text();
  EXPECT_TRUE(writes(plugged->id).empty());
}

TEST_F(PrinterTest, ActivationCodePrintoutIsNotInterleavedWithPrintCommands) {
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  std::atomic<bool> stop = false;
  std::thread commands([&] {
    while (!stop)
      (void)Print(list_, *printer.record, "X");
  });
  for (int run = 0; run < 3; ++run)
    EXPECT_TRUE(PrintActivationCode(list_, *printer.record, "CODE"));
  stop = true;
  commands.join();

  auto all = writes(printer.plugged.id);
  const Bytes x = BytesOf("X");
  std::vector<Bytes> others;
  size_t printouts = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == x) continue;
    // A printout starts with ESC @ and its eleven writes follow without a command between them.
    ASSERT_EQ(all[i], (Bytes{0x1B, 0x40})) << "at write " << i;
    ASSERT_LE(i + 11, all.size());
    for (size_t k = i; k < i + 11; ++k)
      EXPECT_NE(all[k], x) << "command inside the printout at " << k;
    EXPECT_EQ(all[i + 9], (Bytes{0x0A, 0x1B, 0x69}));
    EXPECT_EQ(all[i + 10], (Bytes{0x1D, 0x21, 0x00}));
    ++printouts;
    i += 10;
  }
  EXPECT_EQ(printouts, 3u);
}

// The price of the status read before each print, for docs/performance.md (not run in the
// suite): p50 of a print without it (a label printer's record on a vendor-class interface is
// not asked), with GET_PORT_STATUS, with DLE EOT 1 (a receipt printer in its vendor-class mode)
// and with GET_PORT_STATUS before and DLE EOT 2 and 4 after, interleaved in one run.
//   LD_PRELOAD=libumockdev-preload.so.0 build/tests/peripheral/peripheral_usb_tests
//   --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_PrintLatency*'
TEST_F(PrinterTest, DISABLED_PrintLatencyWithAndWithoutTheStatusRead) {
  usbemu::DeviceSpec plain = usbemu::ReceiptPrinter();
  plain.interfaceClass = 0xff;
  plain.vendorId = 0x04b9;
  auto without = attach(plain, "BARCODE_PRINTER");
  auto with = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  usbemu::DeviceSpec vendor = plain;
  vendor.vendorId = 0x04ba;
  auto realtime = attach(vendor, "RECEIPT_PRINTER");
  using Clock = std::chrono::steady_clock;
  std::vector<double> a, b, c, d;
  const std::string job(300, 'x');
  auto time = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 300; ++i) {
    a.push_back(time([&] { EXPECT_EQ(Print(list_, *without.record, job).reply, "OK"); }));
    b.push_back(time([&] { EXPECT_EQ(Print(list_, *with.record, job).reply, "OK"); }));
    d.push_back(time([&] { EXPECT_EQ(Print(list_, *realtime.record, job).reply, "OK"); }));
    c.push_back(time([&] {
      EXPECT_EQ(Print(list_, *with.record, job).reply, "OK");
      (void)detail::exchange(
          list_, *with.record, usb::Direction::Out,
          [&](const usb::Interface& interface,
              const usb::EndpointInfo&) -> std::optional<ActionResult> {
            (void)detail::readCondition(list_, interface, *with.record,
                                        detail::StatusRead::BetweenJobs);
            return ActionResult{};
          },
          ActionResult{});
    }));
  }
  EXPECT_EQ(list_.PrinterConditionOf(realtime.record->GetVidPid()).source, StatusSource::Realtime);
  auto p50 = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "print p50 without status read %.3f ms, with GET_PORT_STATUS %.3f ms (%.2fx), "
      "with DLE EOT 1 before it %.3f ms (%.2fx), with DLE EOT 2 and 4 after it too %.3f ms "
      "(%.2fx)\n",
      p50(a), p50(b), p50(b) / p50(a), p50(d), p50(d) / p50(a), p50(c), p50(c) / p50(a));
}

}  // namespace
}  // namespace quorvel::peripheral::test
