#pragma once
// The box's USB peripherals: the record of one attached peripheral, the list of them with
// their state, their registration at the back end, and the commands that reach the hardware
// (printing, opening and reading a cash drawer) with the dispatch of a queue's requests to them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/action.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "coreapi/coreapi.hpp"
#include "usb/usb.hpp"

namespace quorvel::broker {
class Connection;
}

namespace quorvel::peripheral {

class PeripheralList;

inline constexpr std::string_view kEventAdd = "add";
inline constexpr std::string_view kEventRemove = "remove";

// Who one attached peripheral is: made once, by the USB monitor when it finds the device, and
// never changed after. Records are shared read-only (std::shared_ptr<const Peripheral>) by the
// list, the USB event loop and command handlers; what changes about a peripheral is kept by the
// PeripheralList that lists it (PeripheralState).
struct Peripheral {
  std::string QuorvelUid;                   // the box's QuorvelId when the record was made
  std::string PeripheralUid;                // == Uid()
  std::string VendorId;                     // four lower-case hex digits
  std::string ProductId;                    // four lower-case hex digits
  apispec::QuorvelPeripheralTypeENUM Type;  // empty when unknown
  std::string Name;                         // "<manufacturer> - <product>"
  std::shared_ptr<usb::Device> Device;      // open, auto-detach on

  // ---- names ----
  std::string Uid() const;               // "<QuorvelUid>-<VendorId>-<ProductId>"
  std::string MessageQueueName() const;  // the command queue: == Uid()
  std::string GetVidPid() const;         // "04b8:0202", for log lines
  std::string ConfigKey() const;         // "04b80202", the entry in Config::Peripherals
  bool CanPrint() const;                 // a receipt, barcode or regular printer

  // ---- registration and state at the back end ----

  // The configuration key is among `config.Peripherals`.
  bool IsRegistered(const config::Config& config) const;
  // Writes a copy of `config` with the key appended (again, when already there) to
  // `dir`/quorvel.conf; the caller's record is unchanged.
  [[nodiscard]] quorvel::Status AddPeripheralToConfig(config::Config config,
                                                      const std::filesystem::path& dir = ".") const;
  // Creates the peripheral at the back end under `config.QuorvelId` with a client of its own
  // (`config.CoreApiUrl`, `config.Token`). Succeeds only on a 2xx answer whose body decodes.
  [[nodiscard]] Result<apispec::QuorvelPeripheralResponseSchema> RegisterDevice(
      const config::Config& config, const apispec::ProxySettings& proxies = {}) const;
  // Sends name, `status` and type to the back end. Accepted exactly when it gives no error: a
  // failed call or an answer outside 2xx is an error, also logged (ErrorCode::NotFound for 404:
  // the back end does not know the peripheral).
  [[nodiscard]] quorvel::Status Save(
      const api::Client& apiClient,
      const std::optional<apispec::QuorvelPeripheralStatusENUM>& status) const;
  // The command queue exists and has a consumer; false when the broker cannot be asked.
  bool IsConnectedToMessageQueue(broker::Connection& conn) const;

  // ---- receipt printer ----
  // Every command reaches the device that `attached` lists now under this record's ids, not the
  // record's own: a handler bound to an older record of a replugged peripheral reaches the one
  // plugged in now.

  // Writes `payload` byte for byte to the first OUT endpoint of the device listed under this
  // record's ids, in transfers of whole packets each bounded by the write time-out (the printer
  // sees one transfer's bytes and packets). "OK"; "NOT OK" when interface 0 has no OUT endpoint;
  // empty with the error otherwise (nothing written: "could not write data to <endpoint>").
  // `started` is called once the printer may take bytes, just before the first write.
  ActionResult Print(const PeripheralList& attached, std::string_view payload,
                     const StartedFn& started = {}) const;
  // The box's own commands. Each fails when its write did not reach the printer ("NOT OK"
  // included). Println: Print, then Feed(1). InitPrint: ESC @. Feed: ESC d n, nothing outside
  // 0..9. SetFontSize: GS ! 20 (2), 30 (3), else 10. CutPaper: LF, ESC i.
  quorvel::Status Println(const PeripheralList& attached, std::string_view payload) const;
  quorvel::Status InitPrint(const PeripheralList& attached) const;
  quorvel::Status Feed(const PeripheralList& attached, int n) const;
  quorvel::Status SetFontSize(const PeripheralList& attached, int size) const;
  quorvel::Status CutPaper(const PeripheralList& attached) const;
  // The enrolment printout: eleven writes, none of another thread's between them, the last
  // (after the cut) GS ! 0, the character size back to normal. Ends at the first write that
  // fails and gives its error; succeeds only when all eleven were taken.
  [[nodiscard]] quorvel::Status PrintActivationCode(const PeripheralList& attached,
                                                    std::string_view code) const;

  // ---- cash drawer ----

  // Writes 5E 48 48 to the first OUT endpoint: "OK"; "NOT OK" (with the error when the write
  // failed or moved nothing); empty with the error when the device cannot be reached.
  // `started` is called once the interface is claimed, just before the write.
  ActionResult CashDrawerOpen(const PeripheralList& attached, const StartedFn& started = {}) const;
  // Reads the status byte from each IN endpoint in turn: "closed" (00), "open" (80); empty with
  // "unknown status" when none tells.
  ActionResult CashDrawerStatus(const PeripheralList& attached) const;

  // ---- command dispatch ----

  // The command handler of the peripheral's queue: by Type and the exact request text.
  // `started` goes to the operations that change something (Print, CashDrawerOpen).
  ActionResult Action(const PeripheralList& attached, const std::string& arg,
                      const StartedFn& started = {}) const;
  // What the handler answers a request it cannot act on (one too large to take): "NOT OK" on
  // a printer, an empty reply otherwise.
  std::string Refusal() const;
};

// What a printer said about itself at its last status read. Only a printer that answers the
// printer class's GET_PORT_STATUS is ever held back; one that does not is printed to.
enum class PrinterReadiness { Unknown, Ready, PaperOut, Error };

struct PrinterCondition {
  PrinterReadiness readiness = PrinterReadiness::Unknown;
  std::optional<uint8_t> portStatus;  // the GET_PORT_STATUS byte, when it answered
  // A receipt printer's DLE EOT 1 to 4 answers, each a status byte (byte & 0x93 == 0x12) or
  // none; read between jobs only.
  std::optional<bool> paperNearEnd;
  std::optional<bool> coverOpen;

  bool CanPrint() const {
    return readiness != PrinterReadiness::PaperOut && readiness != PrinterReadiness::Error;
  }
  bool operator==(const PrinterCondition&) const = default;
};

// From the GET_PORT_STATUS byte: paper empty (0x20) first, then an error (0x08 clear).
PrinterReadiness ReadinessFromPortStatus(uint8_t portStatus);
// "out of paper", "error", "ready", "unknown".
std::string ReadinessText(PrinterReadiness readiness);
// Paper near end and cover open from the DLE EOT 2 and 4 answers; none for a byte that is not a
// status byte.
void ApplyRealtimeStatus(PrinterCondition& condition, std::optional<uint8_t> offlineCause,
                         std::optional<uint8_t> paperSensor);

// What changes about a listed peripheral.
struct PeripheralState {
  std::string event;  // "add" while its device is attached, "remove" once it is gone
  std::optional<apispec::QuorvelPeripheralStatusENUM> status;  // "AVAILABLE", "UNAVAILABLE"
};

// The records of the attached peripherals, each with its state, behind one lock. A record is
// listed by the USB monitor when it finds the device and unlisted when the device is gone; the
// state changes only through these methods. The daemon has one list, which its owner hands to
// whoever needs it.
class PeripheralList {
 public:
  struct Entry {
    std::shared_ptr<const Peripheral> record;
    PeripheralState state;
  };

  PeripheralList() = default;
  PeripheralList(const PeripheralList&) = delete;
  PeripheralList& operator=(const PeripheralList&) = delete;

  std::vector<std::shared_ptr<const Peripheral>> Snapshot() const;
  std::vector<Entry> Entries() const;
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  // Lists the record of a device just found: "add", "AVAILABLE".
  void Add(std::shared_ptr<const Peripheral> record);
  // Unlists the record (by identity), its device being gone; false when it was not listed.
  bool RemoveAsGone(const std::shared_ptr<const Peripheral>& record);
  void Clear();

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
  // A print ran: the printer's condition is to be read again between jobs.
  void MarkPrinterStale(const std::string& vidPid) const;
  // Takes the stale mark: true when it was set (a print ran since the last read).
  bool TakePrinterStale(const std::string& vidPid) const;
  // What the back end was last told of the printer's readiness ("AVAILABLE" when listed).
  std::string ReportedStatus(const std::string& vidPid) const;
  void SetReportedStatus(const std::string& vidPid, std::string status) const;

 private:
  struct PrinterNote {
    PrinterCondition condition;
    bool stale = false;  // a printer just plugged in is left alone until it has printed
    std::string reported = std::string(apispec::kAvailable);
  };

  mutable std::mutex mutex_;  // guards entries_ and printers_
  std::vector<Entry> entries_;
  mutable std::map<std::string, PrinterNote> printers_;  // by "<vid>:<pid>"
};

// Reads the condition of every listed printer whose device no exchange uses now, when it cannot
// print or a print ran since its last read: GET_PORT_STATUS, and for a receipt printer that
// answered it DLE EOT 1 to 4. Logs each change of readiness. For the USB polls.
void RefreshPrinters(const PeripheralList& attached);

// A client for `baseUrl` whose one editor sets "Authorization: Bearer <token>".
[[nodiscard]] Result<apispec::Client> NewClient(std::string baseUrl, std::string token,
                                                const apispec::ProxySettings& proxies = {});

// Marks every peripheral the back end lists for the box "UNAVAILABLE", in order, except one
// `attached` lists at the moment of its update. An update the back end refuses is logged and the
// rest go on (the first refusal is given at the end); a failed call is logged and ends the walk.
[[nodiscard]] Status SetDefaultPeripheralStatus(const api::Client& apiClient,
                                                const config::Config& config,
                                                const PeripheralList& attached);

// Bounds of the transfers of commands (usb::kWriteTimeout, usb::kStatusReadTimeout unless set).
struct TransferTimeouts {
  std::chrono::milliseconds write = usb::kWriteTimeout;
  std::chrono::milliseconds statusRead = usb::kStatusReadTimeout;
};
void SetTransferTimeouts(TransferTimeouts timeouts);
TransferTimeouts GetTransferTimeouts();

}  // namespace quorvel::peripheral
