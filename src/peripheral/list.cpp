#include <algorithm>
#include <atomic>

#include "peripheral/peripheral.hpp"

namespace quorvel::peripheral {
namespace {

std::atomic<std::chrono::milliseconds::rep> writeTimeoutMs{usb::kWriteTimeout.count()};
std::atomic<std::chrono::milliseconds::rep> statusReadTimeoutMs{usb::kStatusReadTimeout.count()};

}  // namespace

PeripheralList& Peripherals() {
  static PeripheralList list;
  return list;
}

std::vector<std::shared_ptr<Peripheral>> PeripheralList::Snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

size_t PeripheralList::Size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void PeripheralList::Append(std::shared_ptr<Peripheral> record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

bool PeripheralList::Remove(const std::shared_ptr<Peripheral>& record) {
  std::lock_guard lock(mutex_);
  auto it = std::find(records_.begin(), records_.end(), record);
  if (it == records_.end()) return false;
  records_.erase(it);
  return true;
}

bool PeripheralList::RemoveAsGone(const std::shared_ptr<Peripheral>& record) {
  std::lock_guard lock(mutex_);
  auto it = std::find(records_.begin(), records_.end(), record);
  if (it == records_.end()) return false;
  records_.erase(it);
  record->Event = std::string(kEventRemove);
  record->Status = std::string(apispec::kUnavailable);
  return true;
}

void PeripheralList::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void PeripheralList::SetState(Peripheral& record, std::string event,
                              std::optional<apispec::QuorvelPeripheralStatusENUM> status) {
  std::lock_guard lock(mutex_);
  record.Event = std::move(event);
  record.Status = std::move(status);
}

PeripheralList::State PeripheralList::StateOf(const Peripheral& record) const {
  std::lock_guard lock(mutex_);
  return State{record.Event, record.Status};
}

Peripheral PeripheralList::Copy(const Peripheral& record) const {
  std::lock_guard lock(mutex_);
  return record;
}

bool PeripheralList::HasPeripheralUid(std::string_view peripheralUid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const auto& r) { return r->PeripheralUid == peripheralUid; });
}

bool PeripheralList::HasIds(std::string_view vendorId, std::string_view productId) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const auto& r) {
    return r->VendorId == vendorId && r->ProductId == productId;
  });
}

std::shared_ptr<usb::Device> PeripheralList::DeviceFor(std::string_view vendorId,
                                                       std::string_view productId) const {
  std::lock_guard lock(mutex_);
  std::shared_ptr<usb::Device> device;
  // The last match wins: a record made after a replug holds the device that is there now.
  for (const auto& r : records_) {
    if (r->VendorId == vendorId && r->ProductId == productId) device = r->Device;
  }
  return device;
}

void SetTransferTimeouts(TransferTimeouts timeouts) {
  writeTimeoutMs.store(timeouts.write.count());
  statusReadTimeoutMs.store(timeouts.statusRead.count());
}

TransferTimeouts GetTransferTimeouts() {
  return TransferTimeouts{std::chrono::milliseconds(writeTimeoutMs.load()),
                          std::chrono::milliseconds(statusReadTimeoutMs.load())};
}

}  // namespace quorvel::peripheral
