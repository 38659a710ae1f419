// The USB event loop's handling of one report, in process against a scripted back end: what it
// logs, asks of the back end and remembers, and which reports end the daemon. The rows that
// need a served box queue run through the whole daemon (e2e tests).

#include "agent/events.hpp"

#include <memory>
#include <optional>
#include <string>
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
      {"an add while the back end is unhealthy goes on",
       true,
       false,
       record("RECEIPT_PRINTER", "q1"),
       false,
       {kAddedLine, "unable to connect to Vemo Core"},
       1,
       true,
       true},
      {"an add before approval is only logged",
       false,
       true,
       record("RECEIPT_PRINTER", "q1"),
       false,
       {kAddedLine},
       1,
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
       1,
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

}  // namespace
}  // namespace quorvel::agent
