/*
 * Queues records by peripheral uid, each method one locked step, so Size() never counts a
 * half-done replacement.
 */
#include "agent/held_updates.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::agent {

void HeldUpdates::Keep(std::shared_ptr<const peripheral::Peripheral> record) {
  held_.With([&](Records& held) {
    std::erase_if(held,
                  [&](const auto& kept) { return kept->PeripheralUid == record->PeripheralUid; });
    // Moved last, because the erase still reads record's uid.
    held.push_back(std::move(record));
  });
}

std::vector<std::shared_ptr<const peripheral::Peripheral>> HeldUpdates::Take() {
  // Read and emptied under one lock, so no Keep() in between is lost.
  return held_.With([](Records& held) { return std::exchange(held, {}); });
}

std::size_t HeldUpdates::Size() const {
  return held_.With([](const Records& held) { return held.size(); });
}

}  // namespace quorvel::agent
