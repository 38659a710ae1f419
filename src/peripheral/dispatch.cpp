#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "peripheral/commands.hpp"
#include "peripheral/drawer.hpp"
#include "peripheral/handler.hpp"
#include "peripheral/printer.hpp"

namespace quorvel::peripheral {
namespace {

// Constants without state, made at compile time: none is ever made or destroyed while a command
// thread may use it.
constexpr PrinterHandler kPrinter{};
constexpr DrawerHandler kDrawer{};
constexpr UnknownTypeHandler kUnknown{};

// One row per type the system knows: a new type is its handler and a row here (and, for a
// printer, its name in Peripheral::CanPrint).
constexpr std::array<std::pair<std::string_view, const Handler*>, 4> kHandlers{{
    {apispec::kReceiptPrinter, &kPrinter},
    {apispec::kBarcodePrinter, &kPrinter},
    {apispec::kRegularPrinter, &kPrinter},
    {apispec::kCashDrawer, &kDrawer},
}};

// Set at start (and by tests), read by every command.
std::atomic<std::chrono::milliseconds::rep> writeTimeoutMs{usb::kWriteTimeout.count()};
std::atomic<std::chrono::milliseconds::rep> statusReadTimeoutMs{usb::kStatusReadTimeout.count()};
// Set at start (and by tests), copied out by every drawer request.
std::mutex kickDrawersMutex;
config::KickDrawers kickDrawers;  // under kickDrawersMutex

}  // namespace

ActionResult UnknownTypeHandler::Act(const PeripheralList&, const Peripheral&, const std::string&,
                                     const StartedFn&, const RequestProperties&) const {
  return unanswered();
}

std::string UnknownTypeHandler::Refusal() const {
  return {};
}

const Handler& handlerFor(std::string_view type) {
  // Byte for byte: "cash_drawer" is no cash drawer.
  for (const auto& [known, handler] : kHandlers) {
    if (known == type) return *handler;
  }
  return kUnknown;
}

ActionResult Action(const PeripheralList& attached, const Peripheral& record,
                    const std::string& request, const StartedFn& started,
                    const RequestProperties& properties) {
  return handlerFor(record.Type).Act(attached, record, request, started, properties);
}

std::string Refusal(const Peripheral& record) {
  return handlerFor(record.Type).Refusal();
}

void SetTransferTimeouts(TransferTimeouts timeouts) {
  writeTimeoutMs.store(timeouts.write.count());
  statusReadTimeoutMs.store(timeouts.statusRead.count());
}

void SetKickDrawers(config::KickDrawers drawers) {
  std::lock_guard lock(kickDrawersMutex);
  kickDrawers = std::move(drawers);
}

config::KickDrawers GetKickDrawers() {
  std::lock_guard lock(kickDrawersMutex);
  return kickDrawers;
}

TransferTimeouts GetTransferTimeouts() {
  return TransferTimeouts{std::chrono::milliseconds(writeTimeoutMs.load()),
                          std::chrono::milliseconds(statusReadTimeoutMs.load())};
}

}  // namespace quorvel::peripheral
