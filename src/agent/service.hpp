#pragma once
// The daemon's side of systemd's notification protocol (sd_notify): ready, a one-line status,
// stopping, and the watchdog. When the daemon was not started with NOTIFY_SOCKET (by hand, in
// tests, in the demo) every call here does nothing and no thread is started.

#include <chrono>
#include <functional>

#include "agent/service_status.hpp"
#include "agent/state.hpp"
#include "common/thread.hpp"

namespace quorvel::agent::service {

// READY=1, once: start-up is done (banner logged, USB monitor started).
void ready();

// STATUS=<statusText(facts)>, sent only when the text changed. Any thread.
void setStatus(const ServiceState& facts);

// While the stage last told is Serving: applies `change` to the facts last told and sends the
// line when its text changed (the main loop, after the USB reports it served). Any thread.
void changeServing(const std::function<void(ServiceState&)>& change);

// The allowed USB devices the monitor cannot use now, counted in the STATUS= line from now on
// (sent again at once when the count changed). Any thread.
void setUnusableDevices(int count);

// STOPPING=1 with the stopping status (exitProcess, before its drain). From then on the
// watchdog is pinged without conditions: the exit has its own bound.
void stopping(int exitStatus);

// The supervision cycle made a step; the watchdog pings only while these keep coming.
void cycleProgress();

// When systemd asks for watchdog pings (WATCHDOG_USEC, for this process), starts the thread
// "watchdog": it sends WATCHDOG=1 at half the interval while the supervision cycle made
// progress within `stuckAfter` and the broker link's owner thread (once there is a connection
// in `state`) is not inside one call for longer than that. Logs when it stops and resumes
// pinging. Call once, before the supervision loop; the thread (none when systemd asks for no
// pings) stops when the caller lets it go, and `state` must outlive it.
[[nodiscard]] Thread startWatchdog(ProcessState& state, std::chrono::milliseconds stuckAfter);

}  // namespace quorvel::agent::service
