#include "peripheral/printer.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/thread.hpp"

#include "common/logger.hpp"
#include "peripheral/commands.hpp"
#include "peripheral/exchange.hpp"
#include "peripheral/kick_drawer.hpp"
#include "peripheral/kick_plan.hpp"
#include "peripheral/printer_status.hpp"

namespace quorvel::peripheral {
namespace {

constexpr const char* kInitHex = "1B40";
constexpr const char* kCutHex = "0A1B69";
// GS ! 0: characters back at their normal size, so the shop's first job after enrolment does
// not print at the code's width when it does not start with ESC @.
constexpr const char* kNormalSizeHex = "1D2100";
constexpr const char* kActivationLabel = "Aktiveringskode";

// Two hex digits per byte, either case; nothing for an odd length or a non-hex digit.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

// A write counts only when the printer took it: "OK". "NOT OK" (no OUT endpoint) is a failure
// here, since nothing reached the paper.
Status sent(const ActionResult& result) {
  if (result.error) return Fail(*result.error);
  if (result.reply != "OK") return Fail("printer took nothing: " + result.reply);
  return {};
}

// One of the box's own ESC/POS commands. A hex text that does not decode sends nothing and
// fails: a command left out must not pass for one the printer took.
Status sendHex(const PeripheralList& attached, const Peripheral& printer, const std::string& hex) {
  std::optional<std::string> bytes = decodeHex(hex);
  if (!bytes) {
    return Fail(fmt::format("printer command \"{}\" is no hex text: nothing sent", hex),
                ErrorCode::InvalidArgument);
  }
  return sent(Print(attached, printer, *bytes));
}

// A print that sent the printer nothing.
ActionResult refused(std::string reply, std::optional<Error> error = std::nullopt) {
  ActionResult result = notDone(std::move(reply), std::move(error));
  result.bytes = 0;
  return result;
}

// What a print that ran to its end or was cut off tells: done only when the printer took every
// byte; cut off after some bytes, they may be on paper.
ActionResult written(size_t taken, size_t size, std::optional<Error> error) {
  ActionResult result;
  result.bytes = taken;
  if (!error && taken == size && size > 0) {
    result.reply = "OK";
    return result;
  }
  result.error = std::move(error);
  if (!result.error) {
    result.error = Error(fmt::format("the printer took {} of {} bytes", taken, size));
  }
  result.outcome = taken == 0 ? Outcome::NotDone : Outcome::Unknown;
  return result;
}

// A read while the printer holds a job, noted when it told its readiness. Cover and paper near
// end are read between jobs only: what they said last (`known`) stands.
void noteJobRead(const PeripheralList& attached, const Peripheral& printer,
                 std::optional<PrinterCondition> condition, const PrinterCondition& known) {
  if (!condition || condition->readiness == PrinterReadiness::Unknown) return;
  condition->paperNearEnd = known.paperNearEnd;
  condition->coverOpen = known.coverOpen;
  detail::noteCondition(attached, printer, std::move(*condition));
}

// A print waiting for its printer's device, as the list shows it, from construction to Done.
class Waiting {
 public:
  Waiting(const PeripheralList& attached, std::string vidPid)
      : attached_(attached), vidPid_(std::move(vidPid)) {
    attached_.NotePrintWaiting(vidPid_, true);
  }
  ~Waiting() { Done(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  void Done() {
    if (std::exchange(waiting_, false)) attached_.NotePrintWaiting(vidPid_, false);
  }

 private:
  const PeripheralList& attached_;
  std::string vidPid_;
  bool waiting_ = true;
};

// While a job runs: once the printer has taken nothing for kNoProgress, its port status is read
// every kStallRead and noted (logged, and the back end told, at a change), until it takes
// bytes again or the job ends.
class StallWatch {
 public:
  static constexpr std::chrono::milliseconds kNoProgress{2000};
  static constexpr std::chrono::milliseconds kStallRead{1000};

  StallWatch(const PeripheralList& attached, const usb::Interface& interface,
             const Peripheral& printer, bool readable) {
    if (!readable) return;
    thread_ = Thread("print-watch", [&attached, &interface, &printer, this](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      auto wait = kNoProgress;
      while (!stop.stop_requested()) {
        const uint64_t before = moved_;
        if (woken_.wait_for(lock, stop, wait, [&] { return moved_ != before; })) {
          wait = kNoProgress;  // it took something: the count starts again
          continue;
        }
        if (stop.stop_requested()) break;
        lock.unlock();
        std::optional<PrinterCondition> condition =
            detail::readCondition(attached, interface, printer, detail::StatusRead::BeforePrint);
        noteJobRead(attached, printer, std::move(condition),
                    attached.PrinterConditionOf(printer.GetVidPid()));
        lock.lock();
        wait = kStallRead;
      }
    });
  }
  ~StallWatch() { Stop(); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void Moved() {
    std::lock_guard lock(mutex_);
    ++moved_;
    woken_.notify_all();
  }
  void Stop() { thread_.Stop(); }

 private:
  std::mutex mutex_;
  std::condition_variable_any woken_;
  uint64_t moved_ = 0;  // transfers completed; under mutex_
  Thread thread_;       // last: stopped before the rest goes
};

}  // namespace

ActionResult PrinterHandler::Act(const PeripheralList& attached, const Peripheral& printer,
                                 const std::string& request, const StartedFn& started,
                                 const RequestProperties& properties) const {
  if (IsKickDrawerRequest(properties)) {
    // Only a receipt printer has a kick connector; another printer is not touched.
    if (printer.Type != apispec::kReceiptPrinter) return unanswered();
    if (properties.type == kDrawerOpenType) return KickDrawerOpen(attached, printer, started);
    return KickDrawerStatus(attached, printer);
  }
  return Print(attached, printer, request, started);
}

std::string PrinterHandler::Refusal() const {
  return "NOT OK";
}

ActionResult Print(const PeripheralList& attached, const Peripheral& printer,
                   std::string_view payload, const StartedFn& started) {
  const auto timeout = GetTransferTimeouts().write;
  const std::string vidPid = printer.GetVidPid();
  // Told while the print waits for the device, until it has it: a status read the daemon
  // started on its own gives way.
  Waiting waiting(attached, vidPid);
  ActionResult result = detail::exchange(
      attached, printer, usb::Direction::Out,
      [&](const usb::Interface& interface,
          const usb::EndpointInfo& endpoint) -> std::optional<ActionResult> {
        waiting.Done();
        auto out = interface.Out(endpoint.number);
        if (!out) return refused("", out.error());
        // A printer that says it cannot print gets nothing: no bytes wait in its buffer to come
        // out hours later. One that does not say is printed to.
        attached.MarkPrinterStale(vidPid);
        PrinterCondition condition =
            detail::readCondition(attached, interface, printer, detail::StatusRead::BeforePrint)
                .value_or(PrinterCondition{});
        const PrinterCondition known = attached.PrinterConditionOf(vidPid);
        condition.paperNearEnd = known.paperNearEnd;  // read between jobs only
        condition.coverOpen = known.coverOpen;
        const bool canPrint = condition.CanPrint();
        const PrinterReadiness readiness = condition.readiness;
        const StatusSource source = condition.source;
        detail::noteCondition(attached, printer, std::move(condition));
        if (!canPrint) {
          return refused("NOT OK",
                         Error(fmt::format("printer {} {}", vidPid, ReadinessText(readiness))));
        }
        // The reply memory's start record, before the first byte.
        if (!NoteStarted(started)) return StartNotKept();
        // A printer that stops taking bytes (paper out in a long job) is read on the control
        // pipe beside the pending transfer, and told, long before the transfer's bound.
        StallWatch watch(attached, interface, printer, source == StatusSource::PortStatus);
        // In chunks, each with the time-out: a long job on a slow printer goes on as long as
        // the printer takes something.
        size_t taken = 0;
        auto moved = out->WriteInChunks(
            {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, usb::kWriteChunk,
            timeout, &taken, [&watch](size_t) { watch.Moved(); });
        watch.Stop();
        if (!moved) {
          // Did it fail for want of paper? The log, the snapshot and the back end are told.
          noteJobRead(
              attached, printer,
              detail::readCondition(attached, interface, printer, detail::StatusRead::BeforePrint),
              known);
          return written(taken, payload.size(), moved.error());
        }
        if (*moved > 0) return written(taken, payload.size(), std::nullopt);
        logger::Printf("%s.Write([1]): %d bytes written, returned error is %s",
                       endpoint.Description(), *moved, "<nil>");
        return written(0, payload.size(),
                       Error("could not write data to " + endpoint.Description()));
      },
      refused("NOT OK"));
  if (result.outcome == Outcome::NotDone) result.bytes = 0;  // also a printer not reached
  return result;
}

Status Println(const PeripheralList& attached, const Peripheral& printer,
               std::string_view payload) {
  QUORVEL_TRY(sent(Print(attached, printer, payload)));
  return Feed(attached, printer, 1);
}

Status InitPrint(const PeripheralList& attached, const Peripheral& printer) {
  return sendHex(attached, printer, kInitHex);
}

Status Feed(const PeripheralList& attached, const Peripheral& printer, int n) {
  // ESC d takes one byte: n lines, 0 to 255.
  if (n < 0 || n > 255) {
    return Fail(fmt::format("cannot feed {} lines: ESC d takes 0 to 255; nothing sent", n),
                ErrorCode::InvalidArgument);
  }
  return sendHex(attached, printer, fmt::format("1B64{:02X}", n));
}

Status SetFontSize(const PeripheralList& attached, const Peripheral& printer, int size) {
  const char* sizeHex = size == 2 ? "20" : size == 3 ? "30" : "10";
  return sendHex(attached, printer, std::string("1D21") + sizeHex);
}

Status CutPaper(const PeripheralList& attached, const Peripheral& printer) {
  return sendHex(attached, printer, kCutHex);
}

Status PrintActivationCode(const PeripheralList& attached, const Peripheral& printer,
                           std::string_view code) {
  // Each step is an exchange of its own; the reservation keeps other commands' writes from
  // landing between them.
  std::shared_ptr<usb::Device> device = attached.DeviceFor(printer.VendorId, printer.ProductId);
  if (!device) {
    return Fail(fmt::format("no device attached for peripheral {}", printer.GetVidPid()),
                ErrorCode::NoDevice);
  }
  std::unique_lock<std::recursive_mutex> reservation = device->Reserve();
  // The first failure ends the printout: the whole of it is tried again later, and a code cut
  // short is worse than none.
  QUORVEL_TRY(InitPrint(attached, printer));
  QUORVEL_TRY(Feed(attached, printer, 5));
  QUORVEL_TRY(SetFontSize(attached, printer, 1));
  QUORVEL_TRY(Println(attached, printer, kActivationLabel));
  QUORVEL_TRY(SetFontSize(attached, printer, 3));
  QUORVEL_TRY(Println(attached, printer, code));
  QUORVEL_TRY(Feed(attached, printer, 8));
  QUORVEL_TRY(CutPaper(attached, printer));
  return sendHex(attached, printer, kNormalSizeHex);
}

}  // namespace quorvel::peripheral
