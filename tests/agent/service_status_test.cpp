// What systemd is told: the status line for each state of the daemon, and when the watchdog is
// no longer pinged.

#include "agent/service_status.hpp"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(StatusText, NamesEachStageInOneLine) {
  struct Case {
    ServiceState facts;
    const char* text;
  };
  const Case cases[] = {
      {{.stage = Stage::Starting}, "starting"},
      {{.stage = Stage::Registering}, "registering box"},
      {{.stage = Stage::Registering, .retrying = true}, "registering box failed, retrying"},
      {{.stage = Stage::AwaitingApproval, .codePrinted = true, .receiptPrinter = true},
       "awaiting approval (activation code printed)"},
      // Printed once, the printer since unplugged: still printed.
      {{.stage = Stage::AwaitingApproval, .codePrinted = true},
       "awaiting approval (activation code printed)"},
      {{.stage = Stage::AwaitingApproval},
       "awaiting approval (no receipt printer for the activation code)"},
      {{.stage = Stage::AwaitingApproval, .receiptPrinter = true},
       "awaiting approval (printing the activation code failed, retrying)"},
      {{.stage = Stage::FetchingToken}, "fetching the API token"},
      {{.stage = Stage::FetchingToken, .retrying = true},
       "fetching the API token failed, retrying"},
      {{.stage = Stage::ConnectingBroker}, "connecting to the broker"},
      {{.stage = Stage::ConnectingBroker, .retrying = true}, "broker unreachable, retrying"},
      {{.stage = Stage::Serving, .brokerConnected = true, .boxQueueServed = true},
       "serving: box queue + 0 peripherals"},
      {{.stage = Stage::Serving,
        .brokerConnected = true,
        .boxQueueServed = true,
        .peripheralsServed = 1},
       "serving: box queue + 1 peripheral"},
      {{.stage = Stage::Serving,
        .brokerConnected = true,
        .boxQueueServed = true,
        .peripheralsServed = 2},
       "serving: box queue + 2 peripherals"},
      {{.stage = Stage::Serving,
        .brokerConnected = true,
        .boxQueueServed = true,
        .peripheralsServed = 2,
        .printersNotReady = 1},
       "serving: box queue + 2 peripherals, 1 printer cannot print"},
      {{.stage = Stage::Serving,
        .brokerConnected = true,
        .boxQueueServed = true,
        .peripheralsServed = 3,
        .printersNotReady = 2},
       "serving: box queue + 3 peripherals, 2 printers cannot print"},
      // A lost connection wins over what the queues said before it went.
      {{.stage = Stage::Serving, .boxQueueServed = true, .peripheralsServed = 2},
       "broker unreachable, retrying"},
      {{.stage = Stage::Serving, .brokerConnected = true},
       "broker connected, box queue not served yet, retrying"},
      {{.stage = Stage::BackEndUnhealthy}, "back end unhealthy"},
      // An enrolled box serves through an outage of the back end.
      {{.stage = Stage::Serving,
        .brokerConnected = true,
        .boxQueueServed = true,
        .peripheralsServed = 1,
        .backEndUnhealthy = true},
       "serving: box queue + 1 peripheral, back end unhealthy"},
      {{.stage = Stage::Serving, .backEndUnhealthy = true},
       "broker unreachable, retrying, back end unhealthy"},
      {{.stage = Stage::Stopping}, "stopping"},
      {{.stage = Stage::Stopping, .exitStatus = 42}, "stopping: back end unhealthy"},
      {{.stage = Stage::Stopping, .exitStatus = 1},
       "stopping after an error (exit status 1, see the log)"},
  };
  for (const auto& c : cases) {
    const std::string text = statusText(c.facts);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;  // one line: a newline starts a field
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(StatusText, CountsTheUsbDevicesThatCannotBeUsedExceptWhileStopping) {
  EXPECT_EQ(withUnusableDevices("serving: box queue + 1 peripheral", Stage::Serving, 1),
            "serving: box queue + 1 peripheral, 1 USB device unusable");
  EXPECT_EQ(withUnusableDevices("awaiting approval (activation code printed)",
                                Stage::AwaitingApproval, 2),
            "awaiting approval (activation code printed), 2 USB devices unusable");
  EXPECT_EQ(withUnusableDevices("serving: box queue + 0 peripherals", Stage::Serving, 0),
            "serving: box queue + 0 peripherals");
  EXPECT_EQ(withUnusableDevices("stopping", Stage::Stopping, 3), "stopping");
}

TEST(WatchdogVeto, PingsWhileTheCycleAndTheLinkComeBackInTime) {
  const auto now = std::chrono::steady_clock::time_point(1h);
  const auto bound = 120s;
  const auto recent = now - 119s;
  const auto old = now - 121s;
  struct Case {
    const char* name;
    WatchdogFacts facts;
    const char* veto;  // empty: ping
  };
  const Case cases[] = {
      {"enrolling, no link yet", {now, recent, std::nullopt, false, bound}, ""},
      {"cycle stuck",
       {now, old, std::nullopt, false, bound},
       "the supervision cycle has made no progress for 121 s"},
      {"link waiting for work", {now, recent, LinkFacts{true, std::nullopt}, false, bound}, ""},
      {"link in a call, within the bound",
       {now, recent, LinkFacts{true, recent}, false, bound},
       ""},
      {"link stuck in a call",
       {now, recent, LinkFacts{true, old}, false, bound},
       "the broker link's thread has been stuck in one call for 121 s"},
      {"link thread ended",
       {now, recent, LinkFacts{false, std::nullopt}, false, bound},
       "the broker link's thread has ended"},
      // The exit drain has its own bound; the watchdog must not cut it short.
      {"stopping with a stuck cycle", {now, old, LinkFacts{false, old}, true, bound}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdogVeto(c.facts), c.veto) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::agent
