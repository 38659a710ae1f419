#pragma once
// The peripherals' status updates that wait for the back end: kept while its health check fails
// (and after an update that failed on the way), sent once it answers again. One entry per
// peripheral, in the order of their last change; the status sent is the one the peripheral has
// when it is sent, so the back end ends where the box is, without the steps between.

#include <cstddef>
#include <memory>
#include <vector>

#include "agent/guarded.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// Kept and taken by the main loop, which owns the peripherals' life; counted by the status
// snapshot.
class HeldUpdates {
 public:
  // The update of `record`'s peripheral waits; one kept before for it (an older record of the
  // same peripheral uid too) gives way and this one goes last.
  void Keep(std::shared_ptr<const peripheral::Peripheral> record);
  // Everything kept, in order; the list is empty after.
  std::vector<std::shared_ptr<const peripheral::Peripheral>> Take();
  std::size_t Size() const;

 private:
  using Records = std::vector<std::shared_ptr<const peripheral::Peripheral>>;
  Guarded<Records> held_;  // reachable only under its lock (a leaf)
};

}  // namespace quorvel::agent
