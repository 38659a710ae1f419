#pragma once
// The box's USB peripherals: the record of one attached peripheral, the process-wide list of
// them, their registration at the back end, and the commands that reach the hardware (printing,
// opening and reading a cash drawer) with the dispatch of a queue's requests to them.

#include <chrono>
#include <cstddef>
#include <filesystem>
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

inline constexpr std::string_view kEventAdd = "add";
inline constexpr std::string_view kEventRemove = "remove";

// One attached peripheral. Records are shared (std::shared_ptr) between the list, the USB event
// loop and command handlers. Only Event and Status change after a record is made, and only under
// the list's lock: use Peripherals().SetState / State / Copy for them from shared records.
struct Peripheral {
  std::string Event;                        // "add" when made, "remove" once its device is gone
  std::string QuorvelUid;                   // the box's QuorvelId when the record was made
  std::string PeripheralUid;                // == Uid()
  std::string VendorId;                     // four lower-case hex digits
  std::string ProductId;                    // four lower-case hex digits
  apispec::QuorvelPeripheralTypeENUM Type;  // empty when unknown
  std::optional<apispec::QuorvelPeripheralStatusENUM> Status;  // "AVAILABLE", "UNAVAILABLE"
  std::string Name;                                            // "<manufacturer> - <product>"
  std::shared_ptr<usb::Device> Device;                         // open, auto-detach on

  // ---- names ----
  std::string Uid() const;               // "<QuorvelUid>-<VendorId>-<ProductId>"
  std::string MessageQueueName() const;  // the command queue: == Uid()
  std::string GetVidPid() const;         // "04b8:0202", for log lines
  std::string ConfigKey() const;         // "04b80202", the entry in Config::Peripherals
  bool CanPrint() const;                 // a receipt, barcode or regular printer

  // Some listed record has the same vendor and product ids.
  bool IsConnected() const;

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
  // Sends name, status and type to the back end. Accepted exactly when it gives no error: a
  // failed call or an answer outside 2xx is an error, also logged (ErrorCode::NotFound for 404:
  // the back end does not know the peripheral).
  [[nodiscard]] quorvel::Status Save(const api::Client& apiClient) const;
  // The command queue exists and has a consumer; false when the broker cannot be asked.
  bool IsConnectedToMessageQueue(broker::Connection& conn) const;

  // ---- receipt printer ----

  // Writes `payload` byte for byte, in one transfer, to the first OUT endpoint of the device
  // listed under this record's ids. "OK"; "NOT OK" when interface 0 has no OUT endpoint; empty
  // with the error otherwise (nothing written: "could not write data to <endpoint>").
  ActionResult Print(std::string_view payload) const;
  // The box's own commands. Each fails when its write did not reach the printer ("NOT OK"
  // included).
  quorvel::Status Println(std::string_view payload) const;  // Print, then Feed(1)
  quorvel::Status InitPrint() const;                        // ESC @
  quorvel::Status Feed(int n) const;                        // ESC d n; nothing outside 0..9
  quorvel::Status SetFontSize(int size) const;              // GS ! 20 (2), 30 (3), else 10
  quorvel::Status CutPaper() const;                         // LF, ESC i
  // The enrolment printout: ten writes, none of another thread's between them. Ends at the
  // first write that fails and gives its error; succeeds only when all ten were taken.
  [[nodiscard]] quorvel::Status PrintActivationCode(std::string_view code) const;

  // ---- cash drawer ----

  // Writes 5E 48 48 to the first OUT endpoint: "OK"; "NOT OK" (with the error when the write
  // failed or moved nothing); empty with the error when the device cannot be reached.
  ActionResult CashDrawerOpen() const;
  // Reads the status byte from each IN endpoint in turn: "closed" (00), "open" (80); empty with
  // "unknown status" when none tells.
  ActionResult CashDrawerStatus() const;

  // ---- command dispatch ----

  // The command handler of the peripheral's queue: by Type and the exact request text.
  ActionResult Action(const std::string& arg) const;
  // What the handler answers a request it cannot act on (one too large to take): "NOT OK" on
  // a printer, an empty reply otherwise.
  std::string Refusal() const;
};

// The process-wide list of the records of attached peripherals, with the one lock that also
// guards every record's Event and Status.
class PeripheralList {
 public:
  std::vector<std::shared_ptr<Peripheral>> Snapshot() const;
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  void Append(std::shared_ptr<Peripheral> record);
  // Unlists the record (by identity); false when it was not listed.
  bool Remove(const std::shared_ptr<Peripheral>& record);
  // Unlists the record and marks it gone ("remove", "UNAVAILABLE") in one step.
  bool RemoveAsGone(const std::shared_ptr<Peripheral>& record);
  void Clear();

  void SetState(Peripheral& record, std::string event,
                std::optional<apispec::QuorvelPeripheralStatusENUM> status);
  struct State {
    std::string event;
    std::optional<apispec::QuorvelPeripheralStatusENUM> status;
  };
  State StateOf(const Peripheral& record) const;
  // A full copy of a record, Event and Status read under the lock.
  Peripheral Copy(const Peripheral& record) const;

  // Some listed record has this PeripheralUid ("<box uid>-<vid>-<pid>").
  bool HasPeripheralUid(std::string_view peripheralUid) const;
  // Some listed record has these ids.
  bool HasIds(std::string_view vendorId, std::string_view productId) const;
  // The device of the last listed record with these ids, or nullptr.
  std::shared_ptr<usb::Device> DeviceFor(std::string_view vendorId,
                                         std::string_view productId) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Peripheral>> records_;
};

PeripheralList& Peripherals();

// A client for `baseUrl` whose one editor sets "Authorization: Bearer <token>".
[[nodiscard]] Result<apispec::Client> NewClient(std::string baseUrl, std::string token,
                                                const apispec::ProxySettings& proxies = {});

// Marks every peripheral the back end lists for the box "UNAVAILABLE", in order, except one
// attached at the moment of its update. An update the back end refuses is logged and the rest go
// on (the first refusal is given at the end); a failed call is logged and ends the walk.
[[nodiscard]] Status SetDefaultPeripheralStatus(const api::Client& apiClient,
                                                const config::Config& config);

// Bounds of the transfers of commands (usb::kWriteTimeout, usb::kStatusReadTimeout unless set).
struct TransferTimeouts {
  std::chrono::milliseconds write = usb::kWriteTimeout;
  std::chrono::milliseconds statusRead = usb::kStatusReadTimeout;
};
void SetTransferTimeouts(TransferTimeouts timeouts);
TransferTimeouts GetTransferTimeouts();

}  // namespace quorvel::peripheral
