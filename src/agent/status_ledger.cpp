/*
 * Keeps one entry per peripheral uid and works out from it, on demand, whether the back end must
 * be told something. Observe, Note and NoteListed feed in what is known; Due stamps the differing
 * entries as sent and hands them out, and the outcome comes back through Acknowledge or Failed.
 * Nothing is queued: an unanswered update still differs and so falls due again. Entries are never
 * erased, so a detached peripheral can still be told unavailable.
 */
#include "agent/status_ledger.hpp"

#include <algorithm>
#include <set>

namespace quorvel::agent {

std::string StatusLedger::wanted(const Entry& entry) {
  return std::string(entry.attached && entry.canPrint ? apispec::kAvailable
                                                      : apispec::kUnavailable);
}

bool StatusLedger::differs(const Entry& entry) {
  // Attached but not served yet: its queue is opened next, and its status told then.
  if (entry.attached && !entry.served) return false;
  // An empty acknowledged compares unequal to every text, so a registered peripheral with no
  // answer yet counts as differing.
  return entry.registered && entry.acknowledged != wanted(entry);
}

std::chrono::milliseconds StatusLedger::wait(const Entry& entry,
                                             std::chrono::milliseconds interval) {
  // With an interval of 15 s, two failures still wait 15 s, three 30 s, four 60 s, and six or more
  // 240 s; the cap also bounds the shift.
  const int over = std::min(entry.failures - 2, 4);
  return over > 0 ? interval * (1 << over) : interval;
}

void StatusLedger::Observe(const std::vector<SeenPeripheral>& attached) {
  std::set<std::string> seen;
  for (const SeenPeripheral& now : attached) {
    const std::string& uid = now.record->PeripheralUid;
    Entry& entry = entries_[uid];
    // Twins (two devices with the same ids) are one peripheral: attached while either is, able
    // to print while either can.
    const bool twin = !seen.insert(uid).second;
    entry.record = now.record;
    // The first sighting in a pass overwrites the old value, so a printer that stopped printing is
    // noticed; only a twin in the same pass is or-ed in.
    entry.canPrint = twin ? entry.canPrint || now.canPrint : now.canPrint;
    entry.registered = entry.registered || now.registered;
    entry.served = entry.served || now.served;
    entry.attached = true;
  }
  for (auto& [uid, entry] : entries_) {
    if (!seen.contains(uid)) entry.attached = false;
  }
}

void StatusLedger::Note(std::shared_ptr<const peripheral::Peripheral> record, bool registered) {
  Entry& entry = entries_[record->PeripheralUid];
  if (!entry.record) entry.record = std::move(record);
  entry.registered = entry.registered || registered;
}

void StatusLedger::NoteListed(std::uint64_t asked, const std::vector<ListedPeripheral>& listed) {
  for (const ListedPeripheral& item : listed) {
    auto [at, added] = entries_.try_emplace(item.record->PeripheralUid);
    Entry& entry = at->second;
    if (added) entry.record = item.record;
    entry.registered = true;
    // If the list was asked for at mark 5, an entry sent as number 6 keeps its own answer, while
    // one with mark 5 or 0 takes the listed status.
    if (entry.sentMark <= asked) entry.acknowledged = item.status;
  }
}

void StatusLedger::Hold() {
  for (auto& [uid, entry] : entries_) {
    if (differs(entry)) entry.held = true;
  }
}

std::vector<DueUpdate> StatusLedger::Due(Clock::time_point now,
                                         std::chrono::milliseconds interval) {
  std::vector<DueUpdate> due;
  for (auto& [uid, entry] : entries_) {
    if (!differs(entry)) continue;
    if (entry.sentAt && now - *entry.sentAt < wait(entry, interval)) continue;
    due.push_back({entry.record, wanted(entry), entry.attached, entry.held});
    entry.sentAt = now;
    // Counted up before it is stored, so this send lies above every mark handed out earlier.
    entry.sentMark = ++sends_;
  }
  return due;
}

void StatusLedger::Acknowledge(const std::string& peripheralUid, const std::string& status) {
  const auto found = entries_.find(peripheralUid);
  if (found == entries_.end()) return;
  found->second.acknowledged = status;
  found->second.held = false;
  found->second.failures = 0;
}

int StatusLedger::Failed(const std::string& peripheralUid) {
  const auto found = entries_.find(peripheralUid);
  if (found == entries_.end()) return 0;
  found->second.held = true;
  return ++found->second.failures;
}

std::optional<StatusLedger::Clock::time_point> StatusLedger::NextDue(
    std::chrono::milliseconds interval) const {
  std::optional<Clock::time_point> next;
  for (const auto& [uid, entry] : entries_) {
    if (!differs(entry)) continue;
    // A never-sent entry gets the clock's epoch, which makes it due at once and the earliest of
    // all.
    const Clock::time_point at =
        entry.sentAt ? *entry.sentAt + wait(entry, interval) : Clock::time_point{};
    if (!next || at < *next) next = at;
  }
  return next;
}

std::size_t StatusLedger::Pending() const {
  std::size_t pending = 0;
  for (const auto& [uid, entry] : entries_) {
    if (differs(entry)) ++pending;
  }
  return pending;
}

std::optional<std::string> StatusLedger::Acknowledged(const std::string& peripheralUid) const {
  const auto found = entries_.find(peripheralUid);
  if (found == entries_.end()) return std::nullopt;
  return found->second.acknowledged;
}

}  // namespace quorvel::agent
