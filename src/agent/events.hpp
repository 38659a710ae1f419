#pragma once
// The USB event loop: takes the USB monitor's reports one at a time.

#include <string>

#include "agent/state.hpp"
#include "agent/timing.hpp"
#include "common/error.hpp"
#include "discovery/discovery.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// Handles one report of the monitor: logs it, remembers a receipt printer, connects an added
// peripheral and reports a removed one to the back end while the box queue is served. Fails
// when the daemon cannot go on: the monitor's own error (logged as "perpheral channel error:
// <error>") or ErrorCode::ConfigLoad from connecting a peripheral.
[[nodiscard]] Status handleUsbReport(ProcessState& state, const discovery::MonitorEvent& report);

// Starts the USB monitor and hands its reports to handleUsbReport; the first failure ends the
// process with status 1. Never returns.
[[noreturn]] void usbEventLoop(ProcessState& state, const Timing& timing);

// The reported record as the event loop logs it: "{Event:add QuorvelUid:q1 ...
// Device:vid=..,pid=..,bus=1,addr=3}".
std::string FormatRecord(const discovery::PeripheralReport& report,
                         const peripheral::PeripheralState& state);

}  // namespace quorvel::agent
