#pragma once
// What the daemon tells systemd, decided from plain facts: the one-line STATUS= text for the
// daemon's state, and whether the watchdog may be told that all is well. No I/O here
// (service.hpp sends); the texts never hold a secret, a token, the connection string or the
// activation code, since `systemctl status` shows them to anyone on the box.

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::agent {

enum class Stage {
  Starting,          // before the first supervision cycle got anywhere
  Registering,       // creating the box at the back end
  AwaitingApproval,  // polling for the approval of the activation code
  FetchingToken,     // approved; asking for the API token
  ConnectingBroker,  // the first dial of the broker
  Serving,           // enrolled and connected: serving queues
  BackEndUnhealthy,  // the health check failed before enrolment (the daemon ends with 42)
  Stopping,          // the daemon ends itself
};

struct ServiceState {
  Stage stage = Stage::Starting;
  // Registering, FetchingToken, ConnectingBroker: the last attempt failed; the next cycle tries
  // again.
  bool retrying = false;
  // AwaitingApproval.
  bool codePrinted = false;
  bool receiptPrinter = false;  // a receipt printer is attached
  // Serving.
  bool brokerConnected = false;
  bool boxQueueServed = false;
  int peripheralsServed = 0;      // attached peripherals whose queue has its consumer
  int printersNotReady = 0;       // attached printers that say they cannot print
  bool backEndUnhealthy = false;  // served through an outage of the back end
  // Stopping: the exit status.
  int exitStatus = 0;

  bool operator==(const ServiceState&) const = default;
};

// "registering box", "awaiting approval (activation code printed)", "serving: box queue + 2
// peripherals", "broker unreachable, retrying", "back end unhealthy", "stopping", ...
std::string statusText(const ServiceState& facts);

// The status line with the allowed USB devices the monitor cannot use counted after it:
// "serving: box queue + 1 peripheral, 1 USB device unusable". Unchanged for none, and while the
// daemon is stopping.
std::string withUnusableDevices(std::string statusText, Stage stage, int unusableDevices);

// The watchdog's view of the broker link's owner thread (broker::Connection::Liveness).
struct LinkFacts {
  bool running = true;
  // Since when it has been inside one call without coming back; none while it waits for work.
  std::optional<std::chrono::steady_clock::time_point> busySince;
};

struct WatchdogFacts {
  std::chrono::steady_clock::time_point now;
  std::chrono::steady_clock::time_point cycleProgress;  // the supervision cycle's last step
  std::optional<LinkFacts> link;                        // none before the first dial
  bool stopping = false;                                // the daemon is ending itself
  std::chrono::milliseconds stuckAfter{120'000};
};

// Empty when the watchdog may be pinged; otherwise why not, for the log: "the supervision
// cycle has made no progress for 121 s".
std::string watchdogVeto(const WatchdogFacts& facts);

}  // namespace quorvel::agent
