#include "peripheral/peripheral.hpp"

namespace quorvel::peripheral {

ActionResult Peripheral::Action(const std::string& arg) const {
  // Requests compare byte for byte: no case folding, no trimming.
  if (Type == apispec::kCashDrawer) {
    if (arg == "open") return CashDrawerOpen();
    if (arg == "status") return CashDrawerStatus();
    return {};
  }
  if (CanPrint()) return Print(arg);
  return {};
}

std::string Peripheral::Refusal() const {
  if (Type == apispec::kCashDrawer) return {};
  return CanPrint() ? std::string("NOT OK") : std::string();
}

}  // namespace quorvel::peripheral
