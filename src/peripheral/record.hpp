#pragma once
// Who one attached peripheral is: plain data, and the names derived from it.

#include <string>

#include "coreapi/coreapi.hpp"

namespace quorvel::peripheral {

// Made once, by the USB monitor when it finds the device, and never changed after. Records are
// shared read-only (std::shared_ptr<const Peripheral>) by the list, the USB event loop and
// command handlers. The device and what changes about the peripheral are kept by the
// PeripheralList that lists it; what is done with it, by the handler of its type (commands.hpp)
// and the registration functions (registration.hpp).
struct Peripheral {
  std::string QuorvelUid;                   // the box's QuorvelId when the record was made
  std::string PeripheralUid;                // == Uid()
  std::string VendorId;                     // four lower-case hex digits
  std::string ProductId;                    // four lower-case hex digits
  apispec::QuorvelPeripheralTypeENUM Type;  // empty when unknown
  std::string Name;                         // "<manufacturer> - <product>"

  // ---- names, from the fields alone ----
  std::string Uid() const;               // "<QuorvelUid>-<VendorId>-<ProductId>"
  std::string MessageQueueName() const;  // the command queue: == Uid()
  std::string GetVidPid() const;         // "04b8:0202", for log lines
  std::string ConfigKey() const;         // "04b80202", the entry in Config::Peripherals
  bool CanPrint() const;                 // a receipt, barcode or regular printer
};

}  // namespace quorvel::peripheral
