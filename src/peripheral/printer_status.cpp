#include "peripheral/printer_status.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/logger.hpp"
#include "peripheral/commands.hpp"
#include "peripheral/exchange.hpp"
#include "peripheral/readiness_log.hpp"

namespace quorvel::peripheral {
namespace {

using detail::StatusRead;

constexpr uint8_t kPaperEmpty = 0x20;
constexpr uint8_t kNoError = 0x08;
constexpr uint8_t kOffline = 0x08;  // DLE EOT 1

// A printer answers DLE EOT within milliseconds; one that takes longer before a print is
// counted as not answering, so a print waits at most this long for it.
constexpr std::chrono::milliseconds kBeforePrintAnswerBound{300};
// A read between jobs waits in slices this long, looking for a print that waits between them.
constexpr std::chrono::milliseconds kYieldSlice{20};
// What the IN endpoint still holds before a request is read away in reads this short, at most
// this many of them (a printer that keeps talking is not drained for ever).
constexpr std::chrono::milliseconds kDrainRead{1};
constexpr int kMaxDrainReads = 8;

// One DLE EOT exchange on the claimed interface, for `printer`.
struct Asker {
  const PeripheralList& attached;
  const usb::Interface& interface;
  const Peripheral& printer;
  StatusRead who;
  bool gaveWay = false;  // a print came to wait: the read ended early
  bool inDoubt = false;  // not asked: the answer to an earlier request may still come

  // DLE EOT n: the status byte that answers it, or none. Bytes left on the IN endpoint before
  // the request are read away first and never count; bytes that are not status bytes are
  // ignored.
  std::optional<uint8_t> Ask(uint8_t n) {
    if (gaveWay) return std::nullopt;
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
    std::vector<uint8_t> buffer(std::max<size_t>(in->maxPacketSize, 1));
    const auto doubt =
        attached.WithStatusMemory(printer.GetVidPid(), [](const PrinterStatusMemory& memory) {
          return memory.InDoubtUntil(std::chrono::steady_clock::now());
        });
    if (doubt && who == StatusRead::BeforePrint) {
      inDoubt = true;  // not asked: what it said last stands
      return std::nullopt;
    }
    // Between jobs the answer to the last unanswered request is waited out, and read away.
    while (doubt && std::chrono::steady_clock::now() < *doubt) {
      if (attached.PrintWaiting(printer.GetVidPid())) {
        gaveWay = true;
        return std::nullopt;
      }
      auto late = inEndpoint->Read(buffer, kYieldSlice);
      if (!late && late.error().Code() != ErrorCode::Timeout) break;
    }
    const bool drain = attached.WithStatusMemory(
        printer.GetVidPid(), [](const PrinterStatusMemory& memory) { return memory.DrainFirst(); });
    for (int i = 0; drain && i < kMaxDrainReads; ++i) {
      auto stale = inEndpoint->Read(buffer, kDrainRead);
      if (!stale || *stale == 0) break;
    }
    const uint8_t request[] = {0x10, 0x04, n};
    if (!outEndpoint->Write(request, usb::kPrinterStatusTimeout)) return std::nullopt;
    const auto bound =
        who == StatusRead::BeforePrint ? kBeforePrintAnswerBound : usb::kPrinterStatusTimeout;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::optional<uint8_t> answer;
    size_t bytes = 0;
    for (auto now = std::chrono::steady_clock::now(); now < deadline && !answer;
         now = std::chrono::steady_clock::now()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (who == StatusRead::BetweenJobs) left = std::min(left, kYieldSlice);
      auto read = inEndpoint->Read(buffer, std::max(left, std::chrono::milliseconds(1)));
      if (read) {
        bytes += *read;
        for (size_t i = 0; i < *read; ++i) {
          if (IsRealtimeStatusByte(buffer[i])) answer = buffer[i];
        }
      } else if (read.error().Code() != ErrorCode::Timeout) {
        break;  // stalled or gone: no answer
      }
      if (!answer && who == StatusRead::BetweenJobs && attached.PrintWaiting(printer.GetVidPid())) {
        gaveWay = true;  // not counted: it was not given its time
        return std::nullopt;
      }
    }
    const bool silencedNow =
        attached.WithStatusMemory(printer.GetVidPid(), [&](PrinterStatusMemory& memory) {
          return memory.NoteRealtimeAnswer(answer.has_value(), bytes == 1,
                                           std::chrono::steady_clock::now(), bound);
        });
    if (silencedNow) {
      logger::Printf(
          "printer %s does not answer DLE EOT: not asked again until it is plugged in "
          "again",
          printer.GetVidPid());
    }
    return answer;
  }
};

}  // namespace

PrinterReadiness ReadinessFromPortStatus(uint8_t portStatus) {
  // Paper is tested first, so 0x20, which also lacks the no-error bit, reads as PaperOut and not
  // Error. 0x18 is Ready, 0x10 is Error.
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
  if (offlineCause && IsRealtimeStatusByte(*offlineCause))
    condition.coverOpen = (*offlineCause & 0x04) != 0;
  if (paperSensor && IsRealtimeStatusByte(*paperSensor))
    condition.paperNearEnd = (*paperSensor & 0x0C) != 0;
}

std::string SourceText(StatusSource source) {
  switch (source) {
    case StatusSource::PortStatus:
      return "port status";
    case StatusSource::Realtime:
      return "DLE EOT";
    case StatusSource::None:
      break;
  }
  return "none";
}

namespace detail {

PrinterShape shapeOf(const usb::Interface& interface, const Peripheral& printer) {
  PrinterShape shape;
  shape.interfaceClass = interface.Class();
  shape.receipt = printer.Type == apispec::kReceiptPrinter;
  for (const usb::EndpointInfo& e : interface.Endpoints()) {
    if (e.direction == usb::Direction::Out) shape.out = true;
    if (e.direction == usb::Direction::In && e.transferType == usb::TransferType::Bulk)
      shape.bulkIn = true;
  }
  return shape;
}

std::optional<PrinterCondition> readCondition(const PeripheralList& attached,
                                              const usb::Interface& interface,
                                              const Peripheral& printer, StatusRead who) {
  const std::string vidPid = printer.GetVidPid();
  const PrinterShape shape = shapeOf(interface, printer);
  PrinterCondition condition;
  condition.source = attached.WithStatusMemory(
      vidPid, [&](const PrinterStatusMemory& memory) { return memory.SourceFor(shape); });
  Asker asker{attached, interface, printer, who};
  if (condition.source == StatusSource::PortStatus) {
    auto port = interface.PrinterPortStatus(usb::kPrinterStatusTimeout);
    if (!port) return condition;  // it does not tell: printed to as ever
    condition.portStatus = *port;
    bool untrustedNow = false;
    condition.readiness = attached.WithStatusMemory(vidPid, [&](PrinterStatusMemory& memory) {
      const PrinterReadiness readiness = memory.FromPortStatus(*port);
      condition.portStatusUntrusted = !memory.PortStatusTrusted();
      untrustedNow = memory.TakeUntrustedNotice();
      return readiness;
    });
    if (untrustedNow) {
      logger::Printf(
          "printer %s has not reported \"no error\" in its port status (0x%02x) since "
          "it was plugged in: its status is unknown, it is printed to",
          vidPid, *port);
    }
    // Real-time requests only for the ESC/POS printers, and only between jobs.
    const bool extras = attached.WithStatusMemory(vidPid, [&](const PrinterStatusMemory& memory) {
      return memory.AsksRealtimeExtras(shape);
    });
    if (who == StatusRead::BetweenJobs && extras) {
      const auto offlineCause = asker.Ask(2);
      const auto paperSensor = offlineCause ? asker.Ask(4) : std::nullopt;
      if (asker.gaveWay) return std::nullopt;
      ApplyRealtimeStatus(condition, offlineCause, paperSensor);
    }
  } else if (condition.source == StatusSource::Realtime) {
    const auto printerStatus = asker.Ask(1);
    if (who == StatusRead::BeforePrint) {
      // One exchange for a printer that can print; the cause only for one that cannot.
      const bool offline =
          printerStatus && IsRealtimeStatusByte(*printerStatus) && (*printerStatus & kOffline) != 0;
      const auto offlineCause = offline ? asker.Ask(2) : std::nullopt;
      condition.readiness = asker.inDoubt ? attached.PrinterConditionOf(vidPid).readiness
                                          : ReadinessFromRealtime(printerStatus, offlineCause);
    } else {
      const auto offlineCause = printerStatus ? asker.Ask(2) : std::nullopt;
      const auto paperSensor = offlineCause ? asker.Ask(4) : std::nullopt;
      if (asker.gaveWay) return std::nullopt;
      condition.readiness = ReadinessFromRealtime(printerStatus, offlineCause);
      ApplyRealtimeStatus(condition, offlineCause, paperSensor);
    }
  }
  condition.realtimeSilent = attached.WithStatusMemory(
      vidPid, [](const PrinterStatusMemory& memory) { return memory.RealtimeSilent(); });
  return condition;
}

std::optional<uint8_t> readPrinterStatus(const PeripheralList& attached,
                                         const usb::Interface& interface,
                                         const Peripheral& printer) {
  const PrinterShape shape = shapeOf(interface, printer);
  const bool asks = attached.WithStatusMemory(printer.GetVidPid(), [&](const auto& memory) {
    return memory.SourceFor(shape) == StatusSource::Realtime || memory.AsksRealtimeExtras(shape);
  });
  if (!asks) return std::nullopt;
  Asker asker{attached, interface, printer, StatusRead::BeforePrint};
  return asker.Ask(1);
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
          read =
              detail::readCondition(attached, interface, *record, detail::StatusRead::BetweenJobs);
          return ActionResult{};
        },
        ActionResult{});
    if (read) {
      detail::noteCondition(attached, *record, std::move(*read));
    } else if (stale) {
      attached.MarkPrinterStale(vidPid);  // it gave way to a print: read at a later poll
    }
  }
}

}  // namespace quorvel::peripheral
