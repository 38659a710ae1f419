// The USB event loop's handling of one report, in process against a scripted back end: what it
// logs, asks of the back end and remembers, and which reports end the daemon. The rows that
// need a served box queue run through the whole daemon (e2e tests).

#include "agent/events.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/config_load.hpp"
#include "agent/state.hpp"
#include "coreapi/per_operation_core.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::agent {
namespace {

using Op = test::PerOperationCore::Op;

// The record the monitor reports (without a device); an "add" is listed in the daemon's list
// when it comes, a "remove" no longer is.
discovery::PeripheralReport record(const std::string& type, const std::string& boxUid) {
  auto r = std::make_shared<peripheral::Peripheral>();
  r->QuorvelUid = boxUid;
  r->VendorId = "04b8";
  r->ProductId = "0202";
  r->PeripheralUid = r->Uid();
  r->Type = type;
  r->Name = "EPSON - TM-T88V";
  return {r, nullptr};
}

const char* const kAddedLine =
    "{Event:add QuorvelUid:q1 PeripheralUid:q1-04b8-0202 VendorId:04b8 ProductId:0202 "
    "Type:RECEIPT_PRINTER Status:AVAILABLE Name:EPSON - TM-T88V Device:<nil>}";

struct Row {
  const char* name;
  bool enrolled;  // the box has its identifier and connection string (no broker connection)
  bool healthy;
  discovery::MonitorEvent report;
  bool endsDaemon;
  std::vector<std::string> logged;
  int healthChecks;
  bool remembered;      // the event loop keeps the record as the box's receipt printer
  bool listed = false;  // the record is in the daemon's list (an add) when it is handled
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(UsbEvents, EachReportIsLoggedAndOnlyAMonitorErrorEndsTheDaemon) {
  const Row rows[] = {
      {"a monitor error ends the daemon",
       true,
       true,
       Error("open allowed_peripherals.txt: No such file or directory"),
       true,
       {"perpheral channel error: open allowed_peripherals.txt: No such file or directory"},
       0,
       false},
      {"an add while the back end is unhealthy goes on, with no health check of its own",
       true,
       false,
       record("RECEIPT_PRINTER", "q1"),
       false,
       {kAddedLine},
       0,
       true,
       true},
      {"an add before approval is only logged",
       false,
       true,
       record("RECEIPT_PRINTER", "q1"),
       false,
       {kAddedLine},
       0,
       true,
       true},
      {"an add made before the box had its uid asks nothing",
       true,
       true,
       record("CASH_DRAWER", ""),
       false,
       {"{Event:add QuorvelUid: PeripheralUid:-04b8-0202 VendorId:04b8 ProductId:0202 "
        "Type:CASH_DRAWER Status:AVAILABLE Name:EPSON - TM-T88V Device:<nil>}"},
       0,
       false,
       true},
      {"a removal before the broker connection is only logged and remembered",
       true,
       true,
       record("RECEIPT_PRINTER", "q1"),
       false,
       {"{Event:remove QuorvelUid:q1 PeripheralUid:q1-04b8-0202 VendorId:04b8 ProductId:0202 "
        "Type:RECEIPT_PRINTER Status:UNAVAILABLE Name:EPSON - TM-T88V Device:<nil>}"},
       0,
       true},
      {"a barcode printer is never the remembered receipt printer",
       false,
       true,
       record("BARCODE_PRINTER", "q1"),
       false,
       {"{Event:add QuorvelUid:q1 PeripheralUid:q1-04b8-0202 VendorId:04b8 ProductId:0202 "
        "Type:BARCODE_PRINTER Status:AVAILABLE Name:EPSON - TM-T88V Device:<nil>}"},
       0,
       false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::PerOperationCore core;
    if (!row.healthy) core.Standing(Op::Health, {503, R"({"status":"DOWN"})"});
    test::TempDir dir;
    ASSERT_TRUE(config::CreateConfig(dir.Path()));
    config::Config box;
    box.QuorvelId = "q1";
    box.Identifier = "dev-1";
    if (row.enrolled) box.ConnectionString = "amqp://guest:guest@127.0.0.1:1/";
    ASSERT_TRUE(config::WriteConfig(box, dir.Path()));
    ProcessState state({{"QUORVEL_CORE_API_URL", core.Url()}}, dir.Path());
    ASSERT_TRUE(reloadConfig(state));

    if (row.listed) {
      const auto& reported = std::get<discovery::PeripheralReport>(row.report);
      state.Peripherals().Add(reported.record, reported.device);
    }
    test::LogCapture log;
    const Status handled = handleUsbReport(state, row.report);
    EXPECT_EQ(!handled, row.endsDaemon);
    EXPECT_EQ(test::LoggedMessages(log.Text()), row.logged);
    EXPECT_EQ(core.Calls(Op::Health), row.healthChecks);
    EXPECT_EQ(core.Calls(Op::Register), 0);
    EXPECT_EQ(core.Calls(Op::Update), 0);
    const auto lineprint = state.Lineprint();
    EXPECT_EQ(static_cast<bool>(lineprint), row.remembered);
  }
}

// A box before approval, with the back end scripted per operation.
struct Box {
  Box() {
    EXPECT_TRUE(config::CreateConfig(dir.Path()));
    config::Config box;
    box.QuorvelId = "q1";
    box.Identifier = "dev-1";
    EXPECT_TRUE(config::WriteConfig(box, dir.Path()));
    EXPECT_TRUE(reloadConfig(state));
  }
  test::PerOperationCore core;
  test::TempDir dir;
  ProcessState state{{{"QUORVEL_CORE_API_URL", core.Url()}}, dir.Path()};
};

// The USB event loop only logs and records a report; the main loop acts on it, woken by it in
// its pause between cycles however long that pause is.
TEST(UsbEvents, TheEventLoopRecordsAReportAndTheMainLoopIsWokenToServeIt) {
  using namespace std::chrono_literals;
  Box box;
  const auto added = record("RECEIPT_PRINTER", "q1");
  box.state.Peripherals().Add(added.record, nullptr);
  test::LogCapture log;

  // Nothing is waiting: the pause lasts to its end.
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_TRUE(box.state.TakeUsbReports(quiet + 50ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 50ms);

  // A report recorded meanwhile ends a long pause at once.
  std::thread usbEvents([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(noteUsbReport(box.state, added));
  });
  const auto waiting = std::chrono::steady_clock::now();
  const auto reports = box.state.TakeUsbReports(waiting + 120s);
  const auto waited = std::chrono::steady_clock::now() - waiting;
  usbEvents.join();
  EXPECT_LT(waited, 60s) << "woken by the report, not by the end of the pause";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].record, added.record);
  EXPECT_EQ(reports[0].event, "add");
  EXPECT_EQ(test::LoggedMessages(log.Text()), std::vector<std::string>{kAddedLine});
  EXPECT_EQ(box.core.Calls(Op::Health), 0) << "the event loop asks the back end nothing";
  EXPECT_FALSE(box.state.Lineprint());

  // The main loop serves what was recorded, on the last health check's word: no check of its
  // own, the box not approved yet.
  box.state.RecordUsbReport(reports[0]);
  EXPECT_TRUE(serveUsbReportsUntil(box.state, std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(box.core.Calls(Op::Health), 0);
  ASSERT_TRUE(box.state.Lineprint());
  EXPECT_TRUE(box.state.Lineprint()->attached);

  // A monitor error is the event loop's own: it ends the daemon and records nothing.
  EXPECT_FALSE(noteUsbReport(box.state, Error("no USB context")));
  EXPECT_TRUE(box.state.TakeUsbReports(std::chrono::steady_clock::now()).empty());
}

// The remembered receipt printer counts as attached until its removal, unless another receipt
// printer is still listed: a twin with the same ids, or another model, which takes its place.
TEST(UsbEvents, AReceiptPrinterRemovedCountsAsGoneUnlessAnotherIsStillListed) {
  struct Case {
    const char* what;
    std::vector<const char*> listed;  // the vendor:product ids of receipt printers still listed
    bool attached;
    const char* productId;  // of the remembered printer after the removal
  };
  const Case cases[] = {
      {"the only one", {}, false, "0202"},
      {"a twin with the same ids stays", {"0202"}, true, "0202"},
      {"another model stays", {"0e20"}, true, "0e20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Box box;
    const auto printer = record("RECEIPT_PRINTER", "q1");
    box.state.Peripherals().Add(printer.record, nullptr);
    test::LogCapture log;
    ASSERT_TRUE(handleUsbReport(box.state, printer));
    ASSERT_TRUE(box.state.Lineprint());
    EXPECT_TRUE(box.state.Lineprint()->attached);

    for (const char* productId : c.listed) {
      auto other = std::make_shared<peripheral::Peripheral>(*printer.record);
      other->ProductId = productId;
      other->PeripheralUid = other->Uid();
      box.state.Peripherals().Add(other, nullptr);
    }
    ASSERT_TRUE(box.state.Peripherals().RemoveAsGone(printer.record));
    ASSERT_TRUE(handleUsbReport(box.state, printer));
    const auto remembered = box.state.Lineprint();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->attached, c.attached);
    EXPECT_EQ(remembered->record.ProductId, c.productId);
  }
}

}  // namespace
}  // namespace quorvel::agent
