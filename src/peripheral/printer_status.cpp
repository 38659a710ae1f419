#include "peripheral/printer_status.hpp"

#include <vector>

#include <fmt/format.h>

#include "peripheral/commands.hpp"
#include "peripheral/exchange.hpp"
#include "peripheral/readiness_log.hpp"

namespace quorvel::peripheral {
namespace {

constexpr uint8_t kPaperEmpty = 0x20;
constexpr uint8_t kNoError = 0x08;

// Every DLE EOT answer has bits 1 and 4 set and bits 0 and 7 clear.
bool isStatusByte(uint8_t b) {
  return (b & 0x93) == 0x12;
}

// DLE EOT n: one byte back on the IN endpoint, or none.
std::optional<uint8_t> realtimeStatus(const usb::Interface& interface, uint8_t n) {
  const usb::EndpointInfo* out = nullptr;
  const usb::EndpointInfo* in = nullptr;
  for (const usb::EndpointInfo& e : interface.Endpoints()) {
    if (e.direction == usb::Direction::Out && out == nullptr) out = &e;
    if (e.direction == usb::Direction::In && in == nullptr) in = &e;
  }
  if (out == nullptr || in == nullptr) return std::nullopt;
  auto outEndpoint = interface.Out(out->number);
  auto inEndpoint = interface.In(in->number);
  if (!outEndpoint || !inEndpoint) return std::nullopt;
  const uint8_t request[] = {0x10, 0x04, n};
  if (!outEndpoint->Write(request, usb::kPrinterStatusTimeout)) return std::nullopt;
  std::vector<uint8_t> buffer(std::max<size_t>(in->maxPacketSize, 1));
  auto read = inEndpoint->Read(buffer, usb::kPrinterStatusTimeout);
  if (!read || *read == 0) return std::nullopt;
  return buffer[*read - 1];
}

}  // namespace

PrinterReadiness ReadinessFromPortStatus(uint8_t portStatus) {
  if ((portStatus & kPaperEmpty) != 0) return PrinterReadiness::PaperOut;
  if ((portStatus & kNoError) == 0) return PrinterReadiness::Error;
  return PrinterReadiness::Ready;
}

std::string ReadinessText(PrinterReadiness readiness) {
  switch (readiness) {
    case PrinterReadiness::Ready:
      return "ready";
    case PrinterReadiness::PaperOut:
      return "out of paper";
    case PrinterReadiness::Error:
      return "error";
    case PrinterReadiness::Unknown:
      break;
  }
  return "unknown";
}

void ApplyRealtimeStatus(PrinterCondition& condition, std::optional<uint8_t> offlineCause,
                         std::optional<uint8_t> paperSensor) {
  condition.coverOpen.reset();
  condition.paperNearEnd.reset();
  if (offlineCause && isStatusByte(*offlineCause))
    condition.coverOpen = (*offlineCause & 0x04) != 0;
  if (paperSensor && isStatusByte(*paperSensor))
    condition.paperNearEnd = (*paperSensor & 0x0C) != 0;
}

namespace detail {

PrinterCondition readCondition(const usb::Interface& interface, const Peripheral& printer,
                               bool realtime) {
  PrinterCondition condition;
  if (interface.Class() != kPrinterClass) return condition;
  auto port = interface.PrinterPortStatus(usb::kPrinterStatusTimeout);
  if (!port) return condition;  // it does not tell: printed to as ever
  condition.portStatus = *port;
  condition.readiness = ReadinessFromPortStatus(*port);
  // Real-time requests only for the ESC/POS printers, and only between jobs (the caller's).
  if (realtime && printer.Type == apispec::kReceiptPrinter) {
    const auto offlineCause = realtimeStatus(interface, 2);
    const auto paperSensor = offlineCause ? realtimeStatus(interface, 4) : std::nullopt;
    ApplyRealtimeStatus(condition, offlineCause, paperSensor);
  }
  return condition;
}

void noteCondition(const PeripheralList& attached, const Peripheral& printer,
                   PrinterCondition condition) {
  const PrinterReadiness now = condition.readiness;
  const std::string vidPid = printer.GetVidPid();
  const auto before = attached.NotePrinterCondition(vidPid, std::move(condition));
  if (!before) return flushReadiness(attached, vidPid);
  if (now == PrinterReadiness::PaperOut) {
    logReadiness(attached, vidPid, fmt::format("printer {} out of paper", vidPid));
  } else if (now == PrinterReadiness::Error) {
    logReadiness(attached, vidPid, fmt::format("printer {} error", vidPid));
  } else if (*before == PrinterReadiness::PaperOut || *before == PrinterReadiness::Error) {
    logReadiness(attached, vidPid, fmt::format("printer {} ready again", vidPid));
  } else {
    flushReadiness(attached, vidPid);
  }
}

}  // namespace detail

void RefreshPrinters(const PeripheralList& attached) {
  for (const auto& record : attached.Snapshot()) {
    if (!record->CanPrint()) continue;
    const std::string vidPid = record->GetVidPid();
    detail::flushReadiness(attached, vidPid);  // counts folded while nothing else was said
    const PrinterCondition known = attached.PrinterConditionOf(vidPid);
    const bool stale = attached.TakePrinterStale(vidPid);
    if (known.CanPrint() && !stale) continue;  // a healthy printer is not claimed at every poll
    std::shared_ptr<usb::Device> device = attached.DeviceFor(record->VendorId, record->ProductId);
    if (!device) continue;
    // Between jobs only: a printer busy with one is read at a later poll.
    std::unique_lock<std::recursive_mutex> reservation = device->TryReserve();
    if (!reservation.owns_lock()) {
      if (stale) attached.MarkPrinterStale(vidPid);
      continue;
    }
    std::optional<PrinterCondition> read;
    (void)detail::exchange(
        attached, *record, usb::Direction::Out,
        [&](const usb::Interface& interface,
            const usb::EndpointInfo&) -> std::optional<ActionResult> {
          read = detail::readCondition(interface, *record, /*realtime=*/true);
          return ActionResult{};
        },
        ActionResult{});
    if (read) detail::noteCondition(attached, *record, std::move(*read));
  }
}

}  // namespace quorvel::peripheral
