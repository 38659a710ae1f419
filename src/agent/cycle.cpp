#include "agent/cycle.hpp"

#include <atomic>
#include <chrono>

#include "agent/config_load.hpp"
#include "agent/enrolment.hpp"
#include "agent/events.hpp"
#include "agent/registration.hpp"
#include "agent/service.hpp"
#include "agent/serving.hpp"
#include "common/logger.hpp"
#include "common/thread.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {
namespace {

// What systemd shows while the box waits for a person to approve its code.
ServiceState awaitingApproval(ProcessState& state) {
  const auto lineprint = state.Lineprint();
  return {.stage = Stage::AwaitingApproval,
          .codePrinted = state.ActivationCodePrinted(),
          .receiptPrinter = lineprint && lineprint->attached};
}

// A failed step ends the cycle: logged, and retried at `stage` next cycle. A configuration
// that could not be loaded was logged by the load and ends the daemon.
CycleEnd failedAt(Stage stage, const Error& error) {
  const CycleEnd end = endFor(error);
  if (end == CycleEnd::ConfigUnusable) return end;
  logger::Print(error.Text());
  service::setStatus({.stage = stage, .retrying = true});
  return end;
}

// How often the main loop looks up from the USB reports to see whether the check has ended.
constexpr std::chrono::milliseconds kCheckSlice{20};

// The health check on a thread of its own while this one goes on serving the USB reports: a
// back end that hangs holds the check to its HTTP bound, never a plug, an unplug or the
// STATUS= line. Gives an error of ErrorCode::ConfigLoad when serving a report found the
// configuration unusable.
Status checkOnlineServingReports(ProcessState& state) {
  std::atomic<bool> done{false};
  Status online;
  state.SetHealthCheckRunning(true);
  Thread check("health-check", [&](std::stop_token) {
    online = isOnline(state);
    done = true;
  });
  Status served;
  while (!done && served)
    served = serveUsbReportsUntil(state, std::chrono::steady_clock::now() + kCheckSlice);
  check.Join();
  state.SetHealthCheckRunning(false);
  if (!served)
    return Fail(served.error().Code() == ErrorCode::ConfigLoad
                    ? served.error()
                    : Error(served.error().Text(), ErrorCode::ConfigLoad));
  return online;
}

}  // namespace

CycleEnd endFor(const Error& error) {
  switch (error.Code()) {
    case ErrorCode::Unhealthy:
      return CycleEnd::BackEndUnhealthy;
    case ErrorCode::ConfigLoad:
      return CycleEnd::ConfigUnusable;
    case ErrorCode::Pending:
      return CycleEnd::AwaitingApproval;
    default:
      return CycleEnd::Retry;
  }
}

std::optional<int> exitStatus(CycleEnd end) {
  switch (end) {
    case CycleEnd::BackEndUnhealthy:
      return 42;
    case CycleEnd::ConfigUnusable:
      return 1;
    case CycleEnd::Serving:
    case CycleEnd::AwaitingApproval:
    case CycleEnd::Retry:
      break;
  }
  return std::nullopt;
}

CycleEnd checkState(ProcessState& state, const Timing& timing) {
  // What a full or read-only disk kept from the file goes there as soon as it can.
  if (Status flushed = flushUnsavedConfig(state);
      !flushed && flushed.error().Code() == ErrorCode::ConfigLoad) {
    return CycleEnd::ConfigUnusable;
  }
  // Registrations wait while the back end is down, and at a start until a health check has said
  // it is up (a start during an outage must not post first): each would run to its bound. A
  // peripheral left out here is registered after the check, when its queue is opened.
  if (state.BackEndHealthy() == true) {
    for (const auto& record : state.Peripherals().Snapshot()) {
      if (state.Config().Token.empty() || record->QuorvelUid.empty()) continue;
      // A key that could not be stored waits in memory for the next write; the peripheral is
      // served all the same.
      if (auto registered = registerPeripheral(state, *record, /*logFailure=*/false);
          !registered && registered.error().Code() == ErrorCode::ConfigLoad)
        return CycleEnd::ConfigUnusable;
      service::cycleProgress();
    }
  }

  const Status online = checkOnlineServingReports(state);
  if (!online && online.error().Code() == ErrorCode::ConfigLoad) return CycleEnd::ConfigUnusable;
  service::cycleProgress();
  const bool healthy = static_cast<bool>(online);
  if (!healthy && !servesThroughOutage(state.Config())) {
    // Nothing is served yet that a restart could cost.
    service::setStatus({.stage = Stage::BackEndUnhealthy});
    return endFor(online.error());
  }
  // The verdict decides the status sync's next pass: at a heal, what differs goes out.
  state.WakeStatusSync();

  if (state.Config().Identifier.empty()) {
    service::setStatus({.stage = Stage::Registering});
    // A box whose identity could not be stored would be created anew at every start, each with
    // its own activation code: none is created until the file can be written.
    if (!checkStorable(state, "creating no box until it can be stored")) {
      service::setStatus({.stage = Stage::Registering, .retrying = true});
      return CycleEnd::Retry;
    }
    if (auto created = createQuorvelInCore(state); !created)
      return failedAt(Stage::Registering, created.error());
    service::cycleProgress();
  }

  if (state.Config().ConnectionString.empty()) {
    Status connected = awaitConnection(state);
    const Error failure = connected ? Error() : connected.error();
    if (endFor(failure) == CycleEnd::ConfigUnusable) return CycleEnd::ConfigUnusable;
    // The waiting codes at every poll; anything else (a refusal, an expired code, a back end
    // failing) once each time it changes, so a box stuck there says why without flooding.
    if (failure.Code() == ErrorCode::Pending ||
        (!failure.Text().empty() && failure.Text() != state.LastPollError().Text())) {
      logger::Print(failure.Text());
    }
    state.SetLastPollError(failure);
    if (!connected) {
      service::setStatus(awaitingApproval(state));
      return endFor(failure);
    }
    service::cycleProgress();
  }

  if (state.Config().Token.empty()) {
    service::setStatus({.stage = Stage::FetchingToken});
    // fetchToken has logged a failure too: it is logged twice.
    if (Status fetched = fetchToken(state); !fetched)
      return failedAt(Stage::FetchingToken, fetched.error());
    service::cycleProgress();
  }

  if (!state.MessageQueueConnection()) {
    service::setStatus({.stage = Stage::ConnectingBroker});
    // After the line connectToMessageQueue logged itself.
    if (Status dialled = connectToMessageQueue(state, timing); !dialled)
      return failedAt(Stage::ConnectingBroker, dialled.error());
    service::cycleProgress();
  }

  if (!isQuorvelConnectedToMessageQueue(state)) connectQuorvelToMessageQueue(state);
  service::cycleProgress();
  const bool boxQueueServed = isQuorvelConnectedToMessageQueue(state);
  int peripheralsServed = 0;
  if (boxQueueServed) {
    auto served = checkPeripherals(state, healthy);
    if (!served) return endFor(served.error());
    peripheralsServed = *served;
  }
  const auto connection = state.MessageQueueConnection();
  service::setStatus({.stage = Stage::Serving,
                      .brokerConnected = connection && connection->Health().connected,
                      .boxQueueServed = boxQueueServed,
                      .peripheralsServed = peripheralsServed,
                      .printersNotReady = printersNotReady(state),
                      .backEndUnhealthy = !healthy});
  return CycleEnd::Serving;
}

bool servesThroughOutage(const config::Config& config) {
  return !config.Identifier.empty() && !config.ConnectionString.empty() && !config.Token.empty();
}

}  // namespace quorvel::agent
