#pragma once
// The attached peripherals: each record with its device and its state, behind one lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coreapi/coreapi.hpp"
#include "peripheral/printer_condition.hpp"
#include "peripheral/printer_source.hpp"
#include "peripheral/record.hpp"
#include "usb/usb.hpp"

namespace quorvel::peripheral {

inline constexpr std::string_view kEventAdd = "add";
inline constexpr std::string_view kEventRemove = "remove";

// What changes about a listed peripheral.
struct PeripheralState {
  std::string event;  // "add" while its device is attached, "remove" once it is gone
  std::optional<apispec::QuorvelPeripheralStatusENUM> status;  // "AVAILABLE", "UNAVAILABLE"
};

// What the box knows of the drawer on a receipt printer's kick connector.
struct KickDrawerState {
  std::optional<bool> open;  // the switch at its last read; none: it could not be read
  // Since when the switch has read as it does now (by the wall clock, for people).
  std::optional<std::chrono::system_clock::time_point> since;
  // The last "drawer-open": when it ended, its reply and how many pulses it sent.
  std::optional<std::chrono::system_clock::time_point> lastOpenAt;
  std::string lastOpenReply;
  int lastOpenPulses = 0;
};

// A record is listed by the USB monitor, with the device it opened for it, when it finds the
// device, and unlisted when the device is gone; the state changes only through these methods.
// The list owns the devices: commands reach a device only through it (DeviceFor), so a record
// held on elsewhere (a command handler, a held status update) never holds a device open. The
// daemon has one list, which its owner hands to whoever needs it.
class PeripheralList {
 public:
  struct Entry {
    std::shared_ptr<const Peripheral> record;
    std::shared_ptr<usb::Device> device;  // open, auto-detach on; none in some tests
    PeripheralState state;
  };

  PeripheralList() = default;
  PeripheralList(const PeripheralList&) = delete;
  PeripheralList& operator=(const PeripheralList&) = delete;

  std::vector<std::shared_ptr<const Peripheral>> Snapshot() const;
  std::vector<Entry> Entries() const;
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  // Lists the record of a device just found, with the device: "add", "AVAILABLE".
  void Add(std::shared_ptr<const Peripheral> record, std::shared_ptr<usb::Device> device);
  // Unlists the record (by identity) and lets its device go, the device being gone; false when
  // it was not listed.
  bool RemoveAsGone(const std::shared_ptr<const Peripheral>& record);

  // The record's state while it is listed; once it is not (its device is gone), "remove",
  // "UNAVAILABLE".
  PeripheralState StateOf(const Peripheral& record) const;

  // Some listed record has this PeripheralUid ("<box uid>-<vid>-<pid>").
  bool HasPeripheralUid(std::string_view peripheralUid) const;
  // Some listed record has these ids.
  bool HasIds(std::string_view vendorId, std::string_view productId) const;
  // The device of the last listed record with these ids, or nullptr.
  std::shared_ptr<usb::Device> DeviceFor(std::string_view vendorId,
                                         std::string_view productId) const;

  // ---- what the printers listed under some ids said about themselves ----
  // Noted by the commands and status reads that learn it (they see the list as const: this is
  // what the devices report, not who is listed). Forgotten when a record with the ids is added.

  // Notes a status read; gives the readiness before it when the readiness changed.
  std::optional<PrinterReadiness> NotePrinterCondition(const std::string& vidPid,
                                                       PrinterCondition condition) const;
  PrinterCondition PrinterConditionOf(const std::string& vidPid) const;
  // When the condition was last noted (by the wall clock, for people); none before the first.
  std::optional<std::chrono::system_clock::time_point> PrinterReadAt(
      const std::string& vidPid) const;
  // A print ran: the printer's condition is to be read again between jobs.
  void MarkPrinterStale(const std::string& vidPid) const;
  // Takes the stale mark: true when it was set (a print ran since the last read).
  bool TakePrinterStale(const std::string& vidPid) const;
  // What the back end was last told of the printer's readiness ("AVAILABLE" when listed).
  std::string ReportedStatus(const std::string& vidPid) const;
  void SetReportedStatus(const std::string& vidPid, std::string status) const;

  // What the printer told of its status source since it was plugged in, changed by `change`
  // under the list's lock (keep it short: no I/O).
  template <typename Change>
  auto WithStatusMemory(const std::string& vidPid, Change&& change) const {
    std::lock_guard lock(mutex_);
    return change(printers_[vidPid].memory);
  }

  // The kick-port drawer of the printer: its switch as read now (none: not read), and the end of
  // a "drawer-open". Forgotten, as the condition, when a record with the ids is added.
  void NoteKickDrawer(const std::string& vidPid, std::optional<bool> open) const;
  void NoteKickOpen(const std::string& vidPid, std::string reply, int pulses) const;
  // None until a drawer request reached the printer.
  std::optional<KickDrawerState> KickDrawerOf(const std::string& vidPid) const;

  // Prints waiting for the printer's device: a status read the daemon started on its own ends
  // when one is waiting (PrintWaiting), so the print goes first.
  void NotePrintWaiting(const std::string& vidPid, bool waiting) const;
  bool PrintWaiting(const std::string& vidPid) const;

  // Called (outside the lock) with the printer's "<vid>:<pid>" whenever a noted condition
  // changes its readiness, on the thread that noted it: the back end is told at once.
  void SetReadinessListener(std::function<void(const std::string& vidPid)> listener);

 private:
  struct PrinterNote {
    PrinterCondition condition;
    PrinterStatusMemory memory;
    int printsWaiting = 0;
    std::optional<std::chrono::system_clock::time_point> readAt;
    bool stale = false;  // a printer just plugged in is left alone until it has printed
    std::string reported = std::string(apispec::kAvailable);
    std::optional<KickDrawerState> drawer;
  };

  mutable std::mutex mutex_;  // guards entries_ and printers_
  std::vector<Entry> entries_;
  mutable std::map<std::string, PrinterNote> printers_;  // by "<vid>:<pid>"
  std::function<void(const std::string&)> readinessListener_;
};

}  // namespace quorvel::peripheral
