/*
 * Builds a peripheral's names from its stored ids and tells printers from other types. Nothing is
 * cached: each call works from the fields as they stand, so equal fields give equal names.
 */
#include "peripheral/record.hpp"

#include <fmt/format.h>

namespace quorvel::peripheral {

std::string Peripheral::Uid() const {
  return fmt::format("{}-{}-{}", QuorvelUid, VendorId, ProductId);
}

std::string Peripheral::MessageQueueName() const {
  return Uid();
}

std::string Peripheral::GetVidPid() const {
  return fmt::format("{}:{}", VendorId, ProductId);
}

std::string Peripheral::ConfigKey() const {
  return VendorId + ProductId;
}

bool Peripheral::CanPrint() const {
  return Type == apispec::kReceiptPrinter || Type == apispec::kBarcodePrinter ||
         Type == apispec::kRegularPrinter;
}

}  // namespace quorvel::peripheral
