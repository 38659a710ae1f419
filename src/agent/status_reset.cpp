#include "agent/status_reset.hpp"

#include <memory>
#include <thread>
#include <vector>

#include "agent/status_ledger.hpp"
#include "common/logger.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {
namespace {

// A listed peripheral as a record: its ids from its uid ("<box uid>-<vid>-<pid>") when it has
// that form, for the log lines.
std::shared_ptr<const peripheral::Peripheral> recordOf(
    const apispec::QuorvelPeripheralResponseSchema& item, const std::string& boxUid) {
  auto record = std::make_shared<peripheral::Peripheral>();
  record->QuorvelUid = boxUid;
  record->PeripheralUid = item.QuorvelPeripheralUid;
  record->Name = item.Name;
  record->Type = item.Type;
  const std::string& uid = item.QuorvelPeripheralUid;
  if (uid.size() == boxUid.size() + 10 && uid.compare(0, boxUid.size(), boxUid) == 0 &&
      uid[boxUid.size()] == '-' && uid[boxUid.size() + 5] == '-') {
    record->VendorId = uid.substr(boxUid.size() + 1, 4);
    record->ProductId = uid.substr(boxUid.size() + 6, 4);
  }
  return record;
}

}  // namespace

void statusResetLoop(ProcessState& state, const Timing& timing) {
  for (;;) {
    const config::Config config = state.Config();
    // Before the box has its uid and token there is nothing it may list; while the health check
    // fails the list would only fail, every time.
    const bool enrolled = !config.QuorvelId.empty() && !config.Token.empty();
    if (enrolled && state.BackEndHealthy() == true) {
      const auto asked = state.Statuses().With([](const StatusBook& b) { return b.ledger.Mark(); });
      auto listed = state.ApiClient().ListPeripherals(apispec::Context{}, config.QuorvelId,
                                                      apispec::GetQuorvelsPeripheralsParams{});
      if (!listed) {
        logger::Print(listed.error().Context("listing the box's peripherals").Text());
      } else {
        std::vector<ListedPeripheral> items;
        for (const auto& item : listed->Items)
          items.push_back({recordOf(item, config.QuorvelId), item.Status});
        state.Statuses().Change([&](StatusBook& b) {
          b.ledger.NoteListed(asked, items);
          b.wake = true;
        });
      }
    }
    std::this_thread::sleep_for(timing.statusReset);
  }
}

}  // namespace quorvel::agent
