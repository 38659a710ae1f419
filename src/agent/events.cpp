#include <thread>

#include <fmt/format.h>

#include "agent/cycle.hpp"
#include "agent/process.hpp"
#include "agent/service.hpp"
#include "agent/status_facts.hpp"
#include "agent/status_snapshot.hpp"
#include "common/logger.hpp"
#include "discovery/discovery.hpp"

namespace quorvel::agent {

std::string FormatRecord(const peripheral::Peripheral& r,
                         const peripheral::PeripheralState& state) {
  // The status as its text and the device by its ids and place: what an operator can use.
  const std::string device = r.Device ? r.Device->String() : "<nil>";
  return fmt::format(
      "{{Event:{} QuorvelUid:{} PeripheralUid:{} VendorId:{} ProductId:{} Type:{} Status:{} "
      "Name:{} Device:{}}}",
      state.event, r.QuorvelUid, r.PeripheralUid, r.VendorId, r.ProductId, r.Type,
      state.status.value_or("<nil>"), r.Name, device);
}

void statusResetLoop(ProcessState& state, const Timing& timing) {
  for (;;) {
    const config::Config config = state.Config();
    // Before the box has its uid and token there is nothing it may list.
    const bool enrolled = !config.QuorvelId.empty() && !config.Token.empty();
    if (enrolled && state.Peripherals().Empty()) {
      if (Status reset = peripheral::SetDefaultPeripheralStatus(state.ApiClient(), config,
                                                                state.Peripherals());
          !reset) {
        logger::Print(reset.error().Text());
      }
    }
    std::this_thread::sleep_for(timing.statusReset);
  }
}

void usbEventLoop(ProcessState& state, const Timing& timing) {
  logger::Print("Monitoring USB events...");
  discovery::MonitorOptions options;
  options.interval = timing.poll;
  options.quorvelId = [&state] { return state.Config().QuorvelId; };
  options.polled = [] { Facts().SetPolled(); };
  options.list = &state.Peripherals();
  const auto monitor = discovery::PeripheralQueue(options);
  service::Ready();

  for (;;) {
    auto report = monitor->Queue().Receive();
    if (!report) continue;  // the monitor never closes its queue
    if (auto* error = std::get_if<Error>(&*report)) {
      logger::Println("perpheral channel error:", error->Text());
      FlushStatus(state);  // the doctor then knows the daemon that ended, and as whom it ran
      exitProcess(1);
    }
    const auto record = std::get<std::shared_ptr<const peripheral::Peripheral>>(*report);
    const peripheral::PeripheralState now = state.Peripherals().StateOf(*record);
    logger::Printf("%s\n", FormatRecord(*record, now));

    if (record->Type == "RECEIPT_PRINTER") state.SetLineprint(*record);

    if (now.event == peripheral::kEventAdd) {
      connectPeripheralToMessageQueue(state, record);
    } else if (now.event == peripheral::kEventRemove && !record->QuorvelUid.empty() &&
               isQuorvelConnectedToMessageQueue(state)) {
      if (Status saved = record->Save(state.ApiClient(), now.status); !saved) {
        logger::Print(saved.error().Text());  // Save has logged it too
        logger::Printf("[api][remove] failed to update peripheral %s\n", record->GetVidPid());
      }
    }
  }
}

}  // namespace quorvel::agent
