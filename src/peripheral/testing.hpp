#pragma once
// What tests ask of the peripheral module beyond its face (tests/ and the fuzz targets only),
// built on the face alone.

#include "peripheral/list.hpp"

namespace quorvel::peripheral {

// Unlists every record (its device goes with it); what the list keeps of the printers stays.
inline void Clear(PeripheralList& list) {
  for (const auto& record : list.Snapshot())
    (void)list.RemoveAsGone(record);
}

}  // namespace quorvel::peripheral
