#pragma once
// The USB event loop: takes the USB monitor's reports one at a time, logs them and hands each
// peripheral's report to the main loop, which owns the peripherals' life.

#include <chrono>
#include <string>

#include "agent/state.hpp"
#include "agent/timing.hpp"
#include "common/error.hpp"
#include "discovery/discovery.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// The USB event loop's part of a report, on its own thread: logs it and records a peripheral's
// report for the main loop (ProcessState::RecordUsbReport), which it wakes. Fails with the
// monitor's own error (logged as "perpheral channel error: <error>"): the daemon cannot go on.
[[nodiscard]] Status noteUsbReport(ProcessState& state, const discovery::MonitorEvent& report);

// The main loop's part of a peripheral's report: remembers a receipt printer, connects an added
// peripheral still attached and wakes the status sync, which tells the back end. Asks the back
// end nothing itself while its last health check failed. Fails only
// with ErrorCode::ConfigLoad from connecting a peripheral: the daemon cannot go on.
[[nodiscard]] Status servePeripheralReport(ProcessState& state, const UsbReport& report);

// Until `deadline`, the main loop's wait between two supervision cycles: serves each report as
// it is recorded. Fails as servePeripheralReport does.
[[nodiscard]] Status serveUsbReportsUntil(ProcessState& state,
                                          std::chrono::steady_clock::time_point deadline);

// Both parts of one report on the caller's thread (noteUsbReport, then servePeripheralReport).
[[nodiscard]] Status handleUsbReport(ProcessState& state, const discovery::MonitorEvent& report);

// Starts the USB monitor and hands its reports to noteUsbReport; a failure ends the process with
// status 1. Never returns.
[[noreturn]] void usbEventLoop(ProcessState& state, const Timing& timing);

// The reported record as the event loop logs it: "{Event:add QuorvelUid:q1 ...
// Device:vid=..,pid=..,bus=1,addr=3}".
std::string formatRecord(const discovery::PeripheralReport& report,
                         const peripheral::PeripheralState& state);

}  // namespace quorvel::agent
