#include "agent/events.hpp"

#include <fmt/format.h>

#include "agent/process.hpp"
#include "agent/service.hpp"
#include "agent/serving.hpp"
#include "agent/status_facts.hpp"
#include "agent/status_snapshot.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {

std::string FormatRecord(const peripheral::Peripheral& r) {
  // The status as its text and the device by its ids and place: what an operator can use.
  const std::string device = r.Device ? r.Device->String() : "<nil>";
  return fmt::format(
      "{{Event:{} QuorvelUid:{} PeripheralUid:{} VendorId:{} ProductId:{} Type:{} Status:{} "
      "Name:{} Device:{}}}",
      r.Event, r.QuorvelUid, r.PeripheralUid, r.VendorId, r.ProductId, r.Type,
      r.Status.value_or("<nil>"), r.Name, device);
}

Status handleUsbReport(ProcessState& state, const discovery::MonitorEvent& report) {
  if (const auto* error = std::get_if<Error>(&report)) {
    logger::Println("perpheral channel error:", error->Text());
    return Fail(*error);
  }
  const auto& record = std::get<std::shared_ptr<peripheral::Peripheral>>(report);
  const peripheral::Peripheral copy = peripheral::Peripherals().Copy(*record);
  logger::Printf("%s\n", FormatRecord(copy));

  if (copy.Type == "RECEIPT_PRINTER") state.SetLineprint(copy);

  if (copy.Event == peripheral::kEventAdd) {
    return connectPeripheralToMessageQueue(state, record);
  }
  if (copy.Event == peripheral::kEventRemove && !copy.QuorvelUid.empty() &&
      isQuorvelConnectedToMessageQueue(state)) {
    if (Status saved = record->Save(state.ApiClient()); !saved) {
      logger::Print(saved.error().Text());  // Save has logged it too
      logger::Printf("[api][remove] failed to update peripheral %s\n", record->GetVidPid());
    }
  }
  return {};
}

void usbEventLoop(ProcessState& state, const Timing& timing) {
  logger::Print("Monitoring USB events...");
  discovery::MonitorOptions options;
  options.interval = timing.poll;
  options.quorvelId = [&state] { return state.Config().QuorvelId; };
  options.polled = [] { Facts().SetPolled(); };
  const auto monitor = discovery::PeripheralQueue(options);
  service::Ready();

  for (;;) {
    auto report = monitor->Queue().Receive();
    if (!report) continue;  // the monitor never closes its queue
    if (!handleUsbReport(state, *report)) {
      FlushStatus(state);  // the doctor then knows the daemon that ended, and as whom it ran
      exitProcess(1);
    }
  }
}

}  // namespace quorvel::agent
