#include "peripheral/peripheral.hpp"

namespace quorvel::peripheral {

ActionResult Peripheral::Action(const PeripheralList& attached, const std::string& arg,
                                const StartedFn& started) const {
  // Requests compare byte for byte: no case folding, no trimming.
  ActionResult nothing;
  nothing.readOnly = true;
  if (Type == apispec::kCashDrawer) {
    if (arg == "open") return CashDrawerOpen(attached, started);
    if (arg == "status") {
      ActionResult status = CashDrawerStatus(attached);
      status.readOnly = true;
      return status;
    }
    return nothing;
  }
  if (CanPrint()) return Print(attached, arg, started);
  return nothing;
}

std::string Peripheral::Refusal() const {
  if (Type == apispec::kCashDrawer) return {};
  return CanPrint() ? std::string("NOT OK") : std::string();
}

}  // namespace quorvel::peripheral
