#pragma once
// What the back end must be told about the box's peripherals, decided from state, not events:
// per peripheral, what the box knows (attached or not, can print or not, registered or not) and
// what the back end last acknowledged (a 2xx to that very update, or its own list). Whenever the
// two differ, the status the box holds now is due, at most once per interval per peripheral,
// until it is acknowledged; so no lost, refused or timed-out update leaves the back end wrong,
// and after an outage only the difference goes out, not the steps between. No I/O, no lock: the
// process state keeps one behind its lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// One attached peripheral as the box sees it now.
struct SeenPeripheral {
  std::shared_ptr<const peripheral::Peripheral> record;
  bool canPrint = true;     // not a printer, or a printer that says it can print
  bool registered = false;  // its key is stored: the back end has taken it
  // Its command server runs: a peripheral is told AVAILABLE only once its commands can be taken
  // (a back end that sends a job at once must find the queue served).
  bool served = false;
};

// One peripheral the back end lists for the box, with the status it holds.
struct ListedPeripheral {
  std::shared_ptr<const peripheral::Peripheral> record;
  std::string status;
};

// An update to send now.
struct DueUpdate {
  std::shared_ptr<const peripheral::Peripheral> record;
  std::string status;     // "AVAILABLE" or "UNAVAILABLE"
  bool attached = false;  // its device is attached (what the log calls "add"; else "remove")
  bool held = false;      // it waited for the back end (an outage, or a failed update)
};

class StatusLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // The box's truth now: every attached peripheral. A peripheral known before and not among
  // them is detached (and stays registered when it was).
  void Observe(const std::vector<SeenPeripheral>& attached);
  // A peripheral reported by the USB monitor: known from here on (so that a removal is told even
  // when no pass saw it attached), registered when `registered`; attached or not by Observe.
  void Note(std::shared_ptr<const peripheral::Peripheral> record, bool registered);
  // The back end's own list, asked for when `asked` gave its mark: it is what the back end holds
  // for each peripheral it names that has had no update since (an answer to an update sent after
  // the list was asked for knows better). A peripheral the box did not know is known from here
  // on, detached and registered.
  void NoteListed(std::uint64_t asked, const std::vector<ListedPeripheral>& listed);
  // The mark to give NoteListed for a list asked for now.
  std::uint64_t Mark() const { return sends_; }

  // The back end is known to be unhealthy: what differs now waits for it (and says so when it
  // goes out).
  void Hold();
  // The updates due at `now`, marked sent: each registered peripheral whose status differs from
  // the one the back end acknowledged (an attached one once it is served), unless one was sent less
  // than `interval` before (after the third failure in a row of its updates, twice that, then
  // doubling up to 16 times: a back end that refuses one for good is not asked every cycle).
  std::vector<DueUpdate> Due(Clock::time_point now, std::chrono::milliseconds interval);
  // The back end answered 2xx to the update of `peripheralUid` with `status`.
  void Acknowledge(const std::string& peripheralUid, const std::string& status);
  // The update of `peripheralUid` did not reach the back end or was refused: due again after
  // the interval. Gives how many of its updates failed in a row, this one included.
  int Failed(const std::string& peripheralUid);

  // When the next update falls due by time alone (one that waits out its interval); none when
  // nothing differs.
  std::optional<Clock::time_point> NextDue(std::chrono::milliseconds interval) const;
  // How many registered peripherals the back end holds a status for that differs from the
  // box's, or none acknowledged yet.
  std::size_t Pending() const;
  // The status the back end acknowledged for `peripheralUid`; none when unknown.
  std::optional<std::string> Acknowledged(const std::string& peripheralUid) const;

 private:
  struct Entry {
    std::shared_ptr<const peripheral::Peripheral> record;
    bool attached = false;
    bool canPrint = true;
    bool registered = false;
    bool served = false;  // once served, served for the life of the process
    std::optional<std::string> acknowledged;
    std::optional<Clock::time_point> sentAt;
    std::uint64_t sentMark = 0;  // sends_ after its last send; 0 before the first
    bool held = false;
    int failures = 0;  // in a row, since its last acknowledgement
  };
  static std::chrono::milliseconds wait(const Entry& entry, std::chrono::milliseconds interval);
  static std::string wanted(const Entry& entry);
  static bool differs(const Entry& entry);

  std::map<std::string, Entry> entries_;  // by peripheral uid
  std::uint64_t sends_ = 0;               // updates sent so far
};

}  // namespace quorvel::agent
