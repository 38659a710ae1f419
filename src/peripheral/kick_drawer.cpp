/*
 * Answers a receipt printer's two drawer requests, each inside one exchange on the printer's first
 * OUT endpoint. An open reads the status byte once, takes the online and switch readings from it,
 * then repeats: write the pulse PulseFor picks, watch the switch, and let AfterPulses end the loop
 * or go round again. A status request takes a single switch reading. Both answer empty before any
 * USB work when the settings do not name the printer, and both leave their readings in the list's
 * notes under the printer's id string.
 */
#include "peripheral/kick_drawer.hpp"

#include <chrono>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "peripheral/commands.hpp"
#include "peripheral/exchange.hpp"
#include "peripheral/handler.hpp"
#include "peripheral/kick_plan.hpp"
#include "peripheral/printer_status.hpp"

namespace quorvel::peripheral {
namespace {

// The span points at a constant array with static storage, so it stays valid through the write.
std::span<const uint8_t> bytesOf(KickPulse pulse) {
  if (pulse == KickPulse::Buffered) return kBufferedPulse;
  return kRealtimePulse;
}

// The switch read now, and noted: open, closed, or none.
std::optional<bool> readSwitch(const PeripheralList& attached, const usb::Interface& interface,
                               const Peripheral& printer, DrawerOpenLevel level) {
  // None covers both a missing answer and a byte that is no status byte.
  const std::optional<bool> open =
      DrawerOpenFromStatus(detail::readPrinterStatus(attached, interface, printer), level);
  // None is noted too, so an older open or closed reading does not stand after a read that failed.
  attached.NoteKickDrawer(printer.GetVidPid(), open);
  return open;
}

}  // namespace

bool IsKickDrawerRequest(const RequestProperties& properties) {
  return properties.type == kDrawerOpenType || properties.type == kDrawerStatusType;
}

ActionResult KickDrawerOpen(const PeripheralList& attached, const Peripheral& printer,
                            const StartedFn& started) {
  // One copy for the whole request: a later SetKickDrawers cannot change the switch's level
  // between two readings.
  const config::KickDrawers drawers = GetKickDrawers();
  if (!drawers.Has(printer.GetVidPid())) return unanswered();
  const auto timeout = GetTransferTimeouts().write;
  // Lives outside the step so that the count is still there for NoteKickOpen once the exchange has
  // ended.
  int pulses = 0;
  ActionResult result = detail::exchange(
      attached, printer, usb::Direction::Out,
      [&](const usb::Interface& interface,
          const usb::EndpointInfo& endpoint) -> std::optional<ActionResult> {
        auto out = interface.Out(endpoint.number);
        if (!out) return notDone("NOT OK", out.error());
        // Read first: whether the printer is online decides whether ESC p may follow, and a
        // switch that does not answer now is not waited for after each pulse.
        const std::optional<uint8_t> before =
            detail::readPrinterStatus(attached, interface, printer);
        // Taken once and used for all pulses of this request. None, like offline, keeps PulseFor
        // on the real-time pulse.
        const std::optional<bool> online = OnlineFromStatus(before);
        const std::optional<bool> openBefore = DrawerOpenFromStatus(before, drawers.openLevel);
        const bool readable = openBefore.has_value();
        attached.NoteKickDrawer(printer.GetVidPid(), openBefore);
        // The reply memory's start record, before the first pulse.
        if (!NoteStarted(started)) return StartNotKept();
        for (;;) {
          const std::span<const uint8_t> pulse = bytesOf(PulseFor(pulses, online));
          size_t taken = 0;
          auto written = out->Write(pulse, timeout, &taken);
          // An error and a write that moved no bytes both end the request; pulses counts earlier
          // successful writes only.
          if (!written || *written == 0) {
            ActionResult failed = notDone(
                "NOT OK", written ? Error("could not write data to " + endpoint.Description())
                                  : written.error());
            // A pulse taken in part, or an earlier one, may have opened the drawer.
            if (taken > 0 || pulses > 0) failed.outcome = Outcome::Unknown;
            return failed;
          }
          ++pulses;
          // Stays none when the first read told nothing. AfterPulses then gives Open after one
          // pulse, so the reply is "OK" without any wait.
          std::optional<bool> open;
          if (readable) {
            // The sleep comes first, so at least one reading follows the pulse, and with 50 ms
            // steps in 600 ms at most twelve do. Only a shut reading goes on; a switch that stops
            // answering ends the wait and counts as done.
            const auto deadline = std::chrono::steady_clock::now() + kOpenBound;
            do {
              std::this_thread::sleep_for(kSwitchReadEvery);
              open = readSwitch(attached, interface, printer, drawers.openLevel);
            } while (open == false && std::chrono::steady_clock::now() < deadline);
          }
          switch (AfterPulses(pulses, open)) {
            case KickVerdict::Open:
              return ActionResult{"OK", std::nullopt};
            case KickVerdict::GiveUp:
              // The pulses went (done); the drawer did not open: jammed, locked or absent.
              return ActionResult{"NOT OK",
                                  Error(fmt::format("the drawer of printer {} stayed shut after "
                                                    "{} pulses",
                                                    printer.GetVidPid(), pulses))};
            case KickVerdict::PulseAgain:
              break;
          }
        }
      },
      notDone("NOT OK", Error("printer " + printer.GetVidPid() + " has no OUT endpoint")));
  // Reached on each way out of the exchange: an unreachable device is noted with an empty reply
  // and 0 pulses.
  attached.NoteKickOpen(printer.GetVidPid(), result.reply, pulses);
  return result;
}

ActionResult KickDrawerStatus(const PeripheralList& attached, const Peripheral& printer) {
  const config::KickDrawers drawers = GetKickDrawers();
  if (!drawers.Has(printer.GetVidPid())) return unanswered();
  // The endpoint itself is not used: the step gives a result at the first OUT endpoint, so the
  // switch is read once.
  ActionResult result = detail::exchange(
      attached, printer, usb::Direction::Out,
      [&](const usb::Interface& interface,
          const usb::EndpointInfo&) -> std::optional<ActionResult> {
        const std::optional<bool> open =
            readSwitch(attached, interface, printer, drawers.openLevel);
        if (!open) return notDone("", Error("unknown status"));
        return ActionResult{*open ? "open" : "closed", std::nullopt};
      },
      notDone("", Error("unknown status")));
  // Set after the exchange so that failures, such as an unreachable device, carry it as well.
  result.readOnly = true;
  return result;
}

}  // namespace quorvel::peripheral
