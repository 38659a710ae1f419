#pragma once
// What the daemon's status snapshot tells beyond what the process state, the peripheral list and
// the broker link hold: the last health check, the last failed dial, the last USB poll and each
// peripheral's last command. Recorded by the threads that learn them; read by copy under one
// lock.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/action.hpp"

namespace quorvel::agent {

using WallClock = std::chrono::system_clock;

struct CommandFacts {
  std::string command;  // "print 312 bytes", "open", "status", "ignored"
  std::string result;   // the reply, cut to 64 bytes
  std::string error;    // the command's error text, empty when it had none
  WallClock::time_point at;
  std::string lastError;  // the last error of any command, kept after later successes
  std::optional<WallClock::time_point> lastErrorAt;
};

// An allowed USB device the monitor cannot open or read (it tries again at every poll).
struct UnusableDevice {
  std::string id;  // "04b8:0202"
  int bus = 0;
  int address = 0;
  std::string error;
  WallClock::time_point since;
};

// An allowed USB device the daemon does not use for what it is (its device class), with why.
struct IgnoredUsbDevice {
  std::string id;  // "04b8:0202"
  int bus = 0;
  int address = 0;
  std::string reason;
  WallClock::time_point since;
};

struct StatusFactsCopy {
  std::optional<bool> healthy;  // none before the first check
  WallClock::time_point healthCheckedAt;
  std::string brokerDialError;  // the last failed first dial; empty once one succeeded
  std::optional<WallClock::time_point> lastPollAt;
  std::map<std::string, CommandFacts> commands;  // by PeripheralUid
  std::vector<UnusableDevice> unusableDevices;
  std::vector<IgnoredUsbDevice> ignoredDevices;
};

class StatusFacts {
 public:
  void SetHealth(bool healthy);
  void SetBrokerDialError(std::string text);
  void SetPolled();
  void SetUnusableDevices(std::vector<UnusableDevice> devices);
  void SetIgnoredDevices(std::vector<IgnoredUsbDevice> devices);
  // A peripheral's command handler ran `request` and gave `result`; `printer`: the request
  // was bytes to print (never kept, only their count).
  void NoteCommand(const std::string& peripheralUid, bool printer, const std::string& request,
                   const ActionResult& result);
  StatusFactsCopy Copy() const;

 private:
  mutable std::mutex mutex_;  // guards facts_
  StatusFactsCopy facts_;
};

// The process's one record.
StatusFacts& statusFacts();

}  // namespace quorvel::agent
