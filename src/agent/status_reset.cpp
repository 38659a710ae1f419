#include "agent/status_reset.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/status_ledger.hpp"
#include "common/logger.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {
namespace {

// With peripherals attached, the back end's list is read every this many intervals (5 min).
constexpr int kListEvery = 20;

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
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> listedAt;  // since the back end last became healthy
  for (;;) {
    const config::Config config = state.Config();
    // Before the box has its uid and token there is nothing it may list; while the health check
    // fails the list would only fail, every time.
    const bool enrolled = !config.QuorvelId.empty() && !config.Token.empty();
    const bool healthy = state.BackEndHealthy() == true;
    if (!healthy) listedAt.reset();  // after the heal the back end's state is read anew
    // Once at a start and after each heal, then every interval while nothing is attached (what
    // a box with nothing attached always cost) and otherwise now and then: the attached ones
    // are known from the answers to their updates.
    const bool due = !listedAt || state.Peripherals().Empty() ||
                     Clock::now() - *listedAt >= kListEvery * timing.statusReset;
    if (enrolled && healthy && due) {
      const auto asked = state.Statuses().With([](const StatusBook& b) { return b.ledger.Mark(); });
      listedAt = Clock::now();
      auto listed = state.ApiClient().ListPeripherals(apispec::Context{}, config.QuorvelId,
                                                      apispec::GetQuorvelsPeripheralsParams{});
      if (!listed) {
        listedAt.reset();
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
