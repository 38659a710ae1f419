#include "agent/status_sync.hpp"

#include <algorithm>
#include <vector>

#include "agent/registration.hpp"
#include "agent/service.hpp"
#include "agent/status_ledger.hpp"
#include "common/logger.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {
namespace {

using Clock = std::chrono::steady_clock;

// The attached peripherals as the box knows them now.
std::vector<SeenPeripheral> seenPeripherals(const ProcessState& state,
                                            const config::Config& config) {
  const peripheral::PeripheralList& list = state.Peripherals();
  std::vector<SeenPeripheral> seen;
  for (const auto& record : list.Snapshot()) {
    // A record without the box's uid is never registered nor announced.
    if (record->QuorvelUid.empty()) continue;
    const bool canPrint =
        !record->CanPrint() || list.PrinterConditionOf(record->GetVidPid()).CanPrint();
    seen.push_back(
        {record, canPrint, !config.Token.empty() && peripheral::IsRegistered(*record, config)});
  }
  return seen;
}

// Sends one update; gives whether the back end answered at all within its bound.
bool send(ProcessState& state, const DueUpdate& update) {
  const peripheral::Peripheral& record = *update.record;
  Status saved = peripheral::Save(record, state.ApiClient(), update.status);
  // Registered under another uid by an older version, or deleted there: posted once more.
  if (!saved && saved.error().Code() == ErrorCode::NotFound &&
      reregisterPeripheral(state, record)) {
    saved = peripheral::Save(record, state.ApiClient(), update.status);
  }
  if (saved) {
    state.Statuses().With(
        [&](StatusBook& b) { b.ledger.Acknowledge(record.PeripheralUid, update.status); });
    return true;
  }
  const int failures =
      state.Statuses().With([&](StatusBook& b) { return b.ledger.Failed(record.PeripheralUid); });
  // The caller's lines at the first failures of a peripheral's update; a back end that goes on
  // refusing it is told by Save's own line.
  if (failures <= 2) {
    logger::Print(saved.error().Text());  // Save has logged it too
    logger::Printf("[api][%s] failed to update peripheral %s\n", update.attached ? "add" : "remove",
                   record.GetVidPid());
  }
  return saved.error().Code() != ErrorCode::Timeout;
}

}  // namespace

Clock::time_point syncStatuses(ProcessState& state, std::chrono::milliseconds interval) {
  const config::Config config = state.Config();
  std::vector<SeenPeripheral> seen = seenPeripherals(state, config);
  const bool enrolled = !config.QuorvelId.empty() && !config.Token.empty();
  const std::optional<bool> healthy = state.BackEndHealthy();
  const Clock::time_point now = Clock::now();
  const std::vector<DueUpdate> due = state.Statuses().With([&](StatusBook& b) {
    for (SeenPeripheral& one : seen)
      one.served = b.served.contains(one.record->MessageQueueName());
    b.ledger.Observe(seen);
    if (enrolled && healthy == true) return b.ledger.Due(now, interval);
    if (healthy == false) b.ledger.Hold();
    return std::vector<DueUpdate>{};
  });
  const auto held = std::count_if(due.begin(), due.end(), [](const auto& u) { return u.held; });
  if (held > 0) {
    logger::Printf("Sending %d status update%s held while Vemo Core was unhealthy\n",
                   static_cast<int>(held), held == 1 ? "" : "s");
  }
  for (auto update = due.begin(); update != due.end(); ++update) {
    // A call that ran to its bound: the back end is gone again; the rest waits for the next
    // pass instead of a bound each.
    if (!send(state, *update)) {
      state.Statuses().With([&](StatusBook& b) {
        for (auto rest = update + 1; rest != due.end(); ++rest)
          (void)b.ledger.Failed(rest->record->PeripheralUid);
      });
      break;
    }
  }
  // While nothing may be sent, the next pass comes when something changes (a health check
  // wakes it) or after the interval.
  const Clock::time_point latest = now + interval;
  if (!enrolled || healthy != true) return latest;
  const auto next =
      state.Statuses().With([&](const StatusBook& b) { return b.ledger.NextDue(interval); });
  return next ? std::max(std::min(*next, latest), Clock::now()) : latest;
}

void statusSyncLoop(ProcessState& state, const Timing& timing) {
  Clock::time_point deadline = Clock::now();
  for (;;) {
    state.Statuses().WaitUntil(
        deadline, [](const StatusBook& b) { return b.wake; },
        [](StatusBook& b) { b.wake = false; });
    deadline = syncStatuses(state, timing.statusUpdate);
  }
}

}  // namespace quorvel::agent
