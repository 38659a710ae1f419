#include "agent/held_updates.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::agent {

void HeldUpdates::Keep(std::shared_ptr<const peripheral::Peripheral> record) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_,
                [&](const auto& held) { return held->PeripheralUid == record->PeripheralUid; });
  held_.push_back(std::move(record));
}

std::vector<std::shared_ptr<const peripheral::Peripheral>> HeldUpdates::Take() {
  std::lock_guard lock(mutex_);
  return std::exchange(held_, {});
}

std::size_t HeldUpdates::Size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace quorvel::agent
