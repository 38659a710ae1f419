#include "peripheral/drawer.hpp"

#include <algorithm>
#include <vector>

#include "common/logger.hpp"
#include "peripheral/commands.hpp"
#include "peripheral/exchange.hpp"

namespace quorvel::peripheral {
namespace {

constexpr uint8_t kOpenCommand[] = {0x5E, 0x48, 0x48};  // "^HH"
constexpr uint8_t kClosed = 0x00;
constexpr uint8_t kOpen = 0x80;
// Set before the read, so a read that brings nothing tells no state.
constexpr uint8_t kNoState = 0x01;

}  // namespace

ActionResult DrawerHandler::Act(const PeripheralList& attached, const Peripheral& drawer,
                                const std::string& request, const StartedFn& started,
                                const RequestProperties& properties) const {
  // A kick-port drawer's request is none of a USB drawer's, whatever its body says.
  if (IsKickDrawerRequest(properties)) return unanswered();
  if (request == "open") return CashDrawerOpen(attached, drawer, started);
  if (request == "status") {
    ActionResult status = CashDrawerStatus(attached, drawer);
    status.readOnly = true;
    return status;
  }
  return unanswered();
}

std::string DrawerHandler::Refusal() const {
  return {};
}

ActionResult CashDrawerOpen(const PeripheralList& attached, const Peripheral& drawer,
                            const StartedFn& started) {
  const auto timeout = GetTransferTimeouts().write;
  return detail::exchange(
      attached, drawer, usb::Direction::Out,
      [&](const usb::Interface& interface,
          const usb::EndpointInfo& endpoint) -> std::optional<ActionResult> {
        auto out = interface.Out(endpoint.number);
        if (!out) return notDone("", out.error());
        // The reply memory's start record, before the first byte.
        if (!NoteStarted(started)) return StartNotKept();
        size_t taken = 0;
        auto written = out->Write(kOpenCommand, timeout, &taken);
        if (!written) {
          // Part of the pulse taken: the drawer may have opened.
          ActionResult failed = notDone("NOT OK", written.error());
          if (taken > 0) failed.outcome = Outcome::Unknown;
          return failed;
        }
        if (*written > 0) return ActionResult{"OK", std::nullopt};  // the pulse went: done
        return notDone("NOT OK", Error("could not write data to " + endpoint.Description()));
      },
      notDone("NOT OK"));
}

ActionResult CashDrawerStatus(const PeripheralList& attached, const Peripheral& drawer) {
  const auto timeout = GetTransferTimeouts().statusRead;
  return detail::exchange(
      attached, drawer, usb::Direction::In,
      [&](const usb::Interface& interface,
          const usb::EndpointInfo& endpoint) -> std::optional<ActionResult> {
        auto in = interface.In(endpoint.number);
        if (!in) return notDone("", in.error());
        // An endpoint that claims packets of 0 bytes still gets room for the status byte.
        std::vector<uint8_t> buffer(std::max<size_t>(endpoint.maxPacketSize, 1));
        buffer[0] = kNoState;
        auto read = in->Read(buffer, timeout);
        if (!read) return notDone("", read.error());
        // A status read reached the drawer and told its state: done.
        if (buffer[0] == kClosed) {
          logger::Print("closed");
          return ActionResult{"closed", std::nullopt};
        }
        if (buffer[0] == kOpen) {
          logger::Print("open");
          return ActionResult{"open", std::nullopt};
        }
        return std::nullopt;
      },
      notDone("", Error("unknown status")));
}

}  // namespace quorvel::peripheral
