#include "agent/events.hpp"

#include <vector>

#include <fmt/format.h>

#include "agent/process.hpp"
#include "agent/service.hpp"
#include "agent/serving.hpp"
#include "agent/status_facts.hpp"
#include "agent/status_snapshot.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {

std::string formatRecord(const discovery::PeripheralReport& report,
                         const peripheral::PeripheralState& state) {
  // The status as its text and the device by its ids and place: what an operator can use.
  const peripheral::Peripheral& r = *report.record;
  const std::string device = report.device ? report.device->String() : "<nil>";
  return fmt::format(
      "{{Event:{} QuorvelUid:{} PeripheralUid:{} VendorId:{} ProductId:{} Type:{} Status:{} "
      "Name:{} Device:{}}}",
      state.event, r.QuorvelUid, r.PeripheralUid, r.VendorId, r.ProductId, r.Type,
      state.status.value_or("<nil>"), r.Name, device);
}

namespace {

// Logs the report; gives a peripheral's report with its state in the list as it came.
Result<UsbReport> takeReport(const ProcessState& state, const discovery::MonitorEvent& report) {
  if (const auto* error = std::get_if<Error>(&report)) {
    logger::Println("perpheral channel error:", error->Text());
    return Fail(*error);
  }
  const auto& reported = std::get<discovery::PeripheralReport>(report);
  const peripheral::PeripheralState now = state.Peripherals().StateOf(*reported.record);
  logger::Printf("%s\n", formatRecord(reported, now));
  return UsbReport{reported.record, now.event};
}

// A receipt printer reported: remembered, attached while it is added or a twin (another device
// with the same ids) is still listed. Once it is gone another receipt printer still listed takes
// its place; with none, the activation code waits for one to be plugged in.
void rememberReceiptPrinter(ProcessState& state, const UsbReport& report) {
  const peripheral::Peripheral& record = *report.record;
  if (report.event == peripheral::kEventAdd ||
      state.Peripherals().HasIds(record.VendorId, record.ProductId)) {
    state.SetLineprint({record, /*attached=*/true});
    return;
  }
  for (const auto& listed : state.Peripherals().Snapshot()) {
    if (listed->Type == record.Type) {
      state.SetLineprint({*listed, /*attached=*/true});
      return;
    }
  }
  state.SetLineprint({record, /*attached=*/false});
}

}  // namespace

Status noteUsbReport(ProcessState& state, const discovery::MonitorEvent& report) {
  QUORVEL_TRY_ASSIGN(UsbReport taken, takeReport(state, report));
  state.RecordUsbReport(std::move(taken));
  return {};
}

Status servePeripheralReport(ProcessState& state, const UsbReport& report) {
  const auto& record = report.record;
  if (report.event == kEventReadiness) {
    // The status sync reads the printer's condition from the list and tells the back end.
    state.WakeStatusSync();
    return {};
  }
  if (record->Type == apispec::kReceiptPrinter) rememberReceiptPrinter(state, report);

  // What the back end must hear of it is the status sync's, from the list as it is now: a
  // removal is never dropped, whatever the broker or the back end are doing.
  if (!record->QuorvelUid.empty()) {
    const config::Config config = state.Config();
    const bool registered = !config.Token.empty() && peripheral::IsRegistered(*record, config);
    state.Statuses().Change([&](StatusBook& book) {
      book.ledger.Note(record, registered);
      book.wake = true;
    });
  }
  // An add that is no longer true (the device went again before the report was served) opens
  // no queue and registers nothing: its removal's report follows.
  if (report.event == peripheral::kEventAdd &&
      state.Peripherals().StateOf(*record).event == peripheral::kEventAdd) {
    return connectPeripheralToMessageQueue(state, record);
  }
  return {};
}

Status serveUsbReportsUntil(ProcessState& state, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::vector<UsbReport> reports = state.TakeUsbReports(deadline);
    if (reports.empty()) return {};
    for (const UsbReport& report : reports) {
      QUORVEL_TRY(servePeripheralReport(state, report));
      service::cycleProgress();
    }
    // What systemd shows follows the peripherals at once, not at the next cycle.
    const int served = peripheralsServed(state);
    const int notReady = printersNotReady(state);
    const bool boxQueueServed = isQuorvelConnectedToMessageQueue(state);
    const auto connection = state.MessageQueueConnection();
    const bool brokerConnected = connection && connection->Health().connected;
    service::changeServing([&](ServiceState& facts) {
      facts.brokerConnected = brokerConnected;
      facts.boxQueueServed = boxQueueServed;
      facts.peripheralsServed = served;
      facts.printersNotReady = notReady;
      facts.backEndUnhealthy = state.BackEndHealthy() == false;
    });
  }
}

Status handleUsbReport(ProcessState& state, const discovery::MonitorEvent& report) {
  QUORVEL_TRY_ASSIGN(const UsbReport taken, takeReport(state, report));
  return servePeripheralReport(state, taken);
}

void usbEventLoop(ProcessState& state, const Timing& timing) {
  logger::Print("Monitoring USB events...");
  discovery::MonitorOptions options;
  options.interval = timing.poll;
  options.quorvelId = [&state] { return state.Config().QuorvelId; };
  options.polled = [&state] {
    statusFacts().SetPolled();
    // Printers that cannot print are read again until they can; the others after a print.
    peripheral::RefreshPrinters(state.Peripherals());
  };
  options.faults = [](const std::vector<discovery::DeviceFault>& faults) {
    std::vector<UnusableDevice> devices;
    for (const auto& fault : faults) {
      devices.push_back({discovery::DeviceIdentity(fault.device.vendorId, fault.device.productId),
                         fault.device.bus, fault.device.address, fault.error, fault.since});
    }
    statusFacts().SetUnusableDevices(std::move(devices));
    service::setUnusableDevices(static_cast<int>(faults.size()));
  };
  options.ignored = [](const std::vector<discovery::IgnoredDevice>& ignored) {
    std::vector<IgnoredUsbDevice> devices;
    for (const auto& d : ignored) {
      devices.push_back({discovery::DeviceIdentity(d.device.vendorId, d.device.productId),
                         d.device.bus, d.device.address, d.reason, d.since});
    }
    statusFacts().SetIgnoredDevices(std::move(devices));
  };
  options.list = &state.Peripherals();
  // A change of a printer's readiness (a print refused, paper out in a job, paper back) reaches
  // the back end within moments, not at the next cycle.
  state.Peripherals().SetReadinessListener([&state](const std::string& vidPid) {
    for (const auto& record : state.Peripherals().Snapshot()) {
      if (record->GetVidPid() == vidPid)
        state.RecordUsbReport({record, std::string(kEventReadiness)});
    }
  });
  const auto monitor = discovery::PeripheralQueue(options);
  service::ready();

  for (;;) {
    auto report = monitor->Queue().Receive();
    if (!report) continue;  // the monitor never closes its queue
    if (!noteUsbReport(state, *report)) {
      flushStatus(state);  // the doctor then knows the daemon that ended, and as whom it ran
      exitProcess(1);
    }
  }
}

}  // namespace quorvel::agent
