/*
 * Keeps the listed records with their devices and, in a separate map by id string, notes on each
 * printer's condition, waiting prints and kick drawer. One mutex guards both, and what callers get
 * are copies or shared pointers that stay usable after the lock is released. Removing a record
 * leaves its note behind; the next Add under the same ids resets that note except for the waiting
 * count. Lookups of a note create none, while the methods that write one create it on first use.
 */
#include "peripheral/list.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::peripheral {
namespace {

// The state a record leaves the list with: its device is gone.
PeripheralState gone() {
  // Also what StateOf answers for a record that is not in the list.
  return PeripheralState{std::string(kEventRemove), std::string(apispec::kUnavailable)};
}

}  // namespace

// The records are shared, not copied: a caller may go on reading one that has left the list
// meanwhile.
std::vector<std::shared_ptr<const Peripheral>> PeripheralList::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const Peripheral>> records;
  records.reserve(entries_.size());
  for (const Entry& entry : entries_)
    records.push_back(entry.record);
  return records;
}

std::vector<PeripheralList::Entry> PeripheralList::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

size_t PeripheralList::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void PeripheralList::Add(std::shared_ptr<const Peripheral> record,
                         std::shared_ptr<usb::Device> device) {
  std::lock_guard lock(mutex_);
  // A replug starts afresh, but for the prints waiting for the device right now.
  if (auto it = printers_.find(record->GetVidPid()); it != printers_.end()) {
    // Each waiting print later takes its own 1 off again. Were 2 waiting and the count reset to 0,
    // it would end at -2 and hide the next prints from PrintWaiting.
    const int waiting = it->second.printsWaiting;
    it->second = PrinterNote();
    it->second.printsWaiting = waiting;
  }
  // Appended at the end, which DeviceFor relies on to prefer the newest record. The ids were read
  // above, before record is moved from.
  entries_.push_back(
      Entry{std::move(record), std::move(device),
            PeripheralState{std::string(kEventAdd), std::string(apispec::kAvailable)}});
}

bool PeripheralList::RemoveAsGone(const std::shared_ptr<const Peripheral>& record) {
  std::lock_guard lock(mutex_);
  // Matches the very record object, not its ids, so a newer record of the same peripheral stays
  // listed.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.record == record; });
  // False tells the caller the record had already gone: of two removals of one record, one gets
  // true.
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

PeripheralState PeripheralList::StateOf(const Peripheral& record) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    // Compared by address: a copy of a listed record reads as gone.
    if (entry.record.get() == &record) return entry.state;
  }
  return gone();
}

bool PeripheralList::HasPeripheralUid(std::string_view peripheralUid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.record->PeripheralUid == peripheralUid;
  });
}

bool PeripheralList::HasIds(std::string_view vendorId, std::string_view productId) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.record->VendorId == vendorId && entry.record->ProductId == productId;
  });
}

// Null when no record has the ids. The shared pointer keeps the device object alive for the caller
// even if its record is removed during a command.
std::shared_ptr<usb::Device> PeripheralList::DeviceFor(std::string_view vendorId,
                                                       std::string_view productId) const {
  std::lock_guard lock(mutex_);
  std::shared_ptr<usb::Device> device;
  // The last match wins: a record made after a replug holds the device that is there now.
  for (const Entry& entry : entries_) {
    if (entry.record->VendorId == vendorId && entry.record->ProductId == productId) {
      device = entry.device;
    }
  }
  return device;
}

// Gives the earlier readiness when it changed, else none. The condition and its read time are
// stored either way, and a first reading is compared with a new note's default.
std::optional<PrinterReadiness> PeripheralList::NotePrinterCondition(
    const std::string& vidPid, PrinterCondition condition) const {
  std::function<void(const std::string&)> listener;
  PrinterReadiness before;
  {
    std::lock_guard lock(mutex_);
    PrinterNote& note = printers_[vidPid];
    before = note.condition.readiness;
    note.condition = std::move(condition);
    note.readAt = std::chrono::system_clock::now();
    if (note.condition.readiness == before) return std::nullopt;
    listener = readinessListener_;
  }
  // Called on a copy after the lock is released, so the listener may call back into the list
  // without blocking on mutex_. A listener just replaced may therefore still get one last call.
  if (listener) listener(vidPid);
  return before;
}

// Calls must come in pairs, true and later false, for the count to return to 0.
void PeripheralList::NotePrintWaiting(const std::string& vidPid, bool waiting) const {
  std::lock_guard lock(mutex_);
  printers_[vidPid].printsWaiting += waiting ? 1 : -1;
}

bool PeripheralList::PrintWaiting(const std::string& vidPid) const {
  std::lock_guard lock(mutex_);
  auto it = printers_.find(vidPid);
  return it != printers_.end() && it->second.printsWaiting > 0;
}

void PeripheralList::SetReadinessListener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  readinessListener_ = std::move(listener);
}

PrinterCondition PeripheralList::PrinterConditionOf(const std::string& vidPid) const {
  std::lock_guard lock(mutex_);
  auto it = printers_.find(vidPid);
  // Ids without a note give a default condition.
  return it == printers_.end() ? PrinterCondition{} : it->second.condition;
}

std::optional<std::chrono::system_clock::time_point> PeripheralList::PrinterReadAt(
    const std::string& vidPid) const {
  std::lock_guard lock(mutex_);
  auto it = printers_.find(vidPid);
  if (it == printers_.end()) return std::nullopt;
  return it->second.readAt;
}

void PeripheralList::MarkPrinterStale(const std::string& vidPid) const {
  std::lock_guard lock(mutex_);
  printers_[vidPid].stale = true;
}

bool PeripheralList::TakePrinterStale(const std::string& vidPid) const {
  std::lock_guard lock(mutex_);
  PrinterNote& note = printers_[vidPid];
  // Reads and clears under one lock, so one mark is taken once, and a mark set after this stays
  // for the next call.
  return std::exchange(note.stale, false);
}

std::string PeripheralList::ReportedStatus(const std::string& vidPid) const {
  std::lock_guard lock(mutex_);
  auto it = printers_.find(vidPid);
  // A printer without a note counts as reported available.
  return it == printers_.end() ? std::string(apispec::kAvailable) : it->second.reported;
}

void PeripheralList::SetReportedStatus(const std::string& vidPid, std::string status) const {
  std::lock_guard lock(mutex_);
  printers_[vidPid].reported = std::move(status);
}

void PeripheralList::NoteKickDrawer(const std::string& vidPid, std::optional<bool> open) const {
  std::lock_guard lock(mutex_);
  auto& drawer = printers_[vidPid].drawer;
  if (!drawer) drawer.emplace();
  // The time moves when the reading changes, to or from none included: closed at 10:00 and again
  // at 10:05 keeps 10:00. The first test covers a drawer state that NoteKickOpen made before any
  // reading.
  if (!drawer->since || drawer->open != open) drawer->since = std::chrono::system_clock::now();
  drawer->open = open;
}

void PeripheralList::NoteKickOpen(const std::string& vidPid, std::string reply, int pulses) const {
  std::lock_guard lock(mutex_);
  auto& drawer = printers_[vidPid].drawer;
  // Leaves the switch reading and its time alone; this records only the last open request.
  if (!drawer) drawer.emplace();
  drawer->lastOpenAt = std::chrono::system_clock::now();
  drawer->lastOpenReply = std::move(reply);
  drawer->lastOpenPulses = pulses;
}

std::optional<KickDrawerState> PeripheralList::KickDrawerOf(const std::string& vidPid) const {
  std::lock_guard lock(mutex_);
  const auto found = printers_.find(vidPid);
  if (found == printers_.end()) return std::nullopt;
  // None as well for a printer whose note holds no drawer reading or open request yet.
  return found->second.drawer;
}

}  // namespace quorvel::peripheral
