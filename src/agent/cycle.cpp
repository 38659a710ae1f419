#include "agent/cycle.hpp"

#include "agent/config_load.hpp"
#include "agent/process.hpp"
#include "agent/registration.hpp"
#include "agent/service.hpp"
#include "agent/status_facts.hpp"
#include "agent/status_snapshot.hpp"
#include "broker/broker.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {
namespace {

// Beyond the transfers of a running command: its reply memory, reply, acknowledgement and close.
constexpr std::chrono::seconds kExitDrainMargin{10};

// What systemd shows while the box waits for a person to approve its code.
ServiceState awaitingApproval(ProcessState& state) {
  const auto lineprint = state.Lineprint();
  return {.stage = Stage::AwaitingApproval,
          .codePrinted = state.ActivationCodePrinted(),
          .receiptPrinter = lineprint && lineprint->Device};
}

// An enrolment step learned a value: keep it in the record, store the record and read it back.
// When the write fails the value stays in the record for the rest of the run.
Status storeConfig(ProcessState& state, const std::function<void(config::Config&)>& change) {
  const auto fileLock = state.LockConfigFile();
  config::Config changed = state.Config();
  change(changed);
  Status written = config::WriteConfig(changed, state.Dir());
  if (written) {
    // The record and the API client built from it are published together: other threads
    // never pair the new token with the client that still lacks it (a 401 at the back end).
    loadEnvConfig(state, changed);
  } else {
    state.UpdateConfig(change);
  }
  return written;
}

}  // namespace

bool isRegistered(const peripheral::Peripheral& record, const config::Config& config) {
  return record.IsRegistered(config);
}

bool isOnline(ProcessState& state) {
  const bool healthy = config::ApiHealthCheck(state.ApiClient());
  Facts().SetHealth(healthy);
  if (!healthy) {
    logger::Print("unable to connect to Vemo Core");
    return false;
  }
  return true;
}

Result<std::string> createQuorvelInCore(ProcessState& state) {
  auto created = config::CreateQuorvelInCore(state.ApiClient());
  if (!created) return Fail(created.error());
  const auto& answer = *created;
  if (!answer || answer->ActivationCode.empty()) return Fail("unable to fetch new auth token");
  (void)storeConfig(state, [&](config::Config& c) {
    c.Identifier = answer->DeviceIdentifier;
    c.ActivationCode = answer->ActivationCode;
    c.QuorvelId = answer->QuorvelUid;
  });
  return answer->ActivationCode;
}

Status awaitConnection(ProcessState& state) {
  if (!state.ActivationCodePrinted()) {
    const auto lineprint = state.Lineprint();
    if (lineprint && lineprint->Device) {
      // Marked printed only once every write reached the printer; a failed printout is tried
      // whole at the next cycle. The code itself never goes to the log.
      if (Status printed =
              lineprint->PrintActivationCode(state.Peripherals(), state.Config().ActivationCode);
          printed) {
        state.SetActivationCodePrinted();
      } else {
        logger::Printf("failed to print activation code: %s\n", printed.error().Text());
      }
    }
  }
  auto connectionString = config::GetConnectionString(state.ApiClient(), state.Config());
  if (!connectionString) return Fail(connectionString.error());
  return storeConfig(state, [&](config::Config& c) { c.ConnectionString = *connectionString; });
}

Status fetchToken(ProcessState& state) {
  auto token = config::GetApiToken(state.ApiClient(), state.Config());
  if (!token) {
    logger::Print(token.error().Text());
    return Fail(token.error());
  }
  return storeConfig(state, [&](config::Config& c) { c.Token = *token; });
}

Status connectToMessageQueue(ProcessState& state, const Timing& timing) {
  const config::Config config = state.Config();
  broker::DialOptions options;
  options.connectionName = "quorvel " + config.QuorvelId;
  options.repairDelay = timing.repair;
  options.replyMemoryDir = state.Dir();
  auto connection = broker::Connection::Dial(config.ConnectionString, options);
  if (!connection) {
    logger::Printf("%s: %s", "failed to connect to message queue", connection.error().Text());
    Facts().SetBrokerDialError(connection.error().Text());
    return Fail(connection.error());
  }
  Facts().SetBrokerDialError("");
  // The daemon's own exits let a running command finish and be acknowledged first: at most
  // one transfer of each kind, then the reply, the acknowledgement and the close.
  const auto timeouts = peripheral::GetTransferTimeouts();
  SetExitDrain([drained = *connection] { drained->Drain(); },
               timeouts.write + timeouts.statusRead + kExitDrainMargin);
  state.SetMessageQueueConnection(std::move(*connection));
  return {};
}

bool isQuorvelConnectedToMessageQueue(ProcessState& state) {
  return config::IsConnectedToMessageQueue(state.MessageQueueConnection(),
                                           config::BoxQueueName(state.Config().QuorvelId));
}

void connectQuorvelToMessageQueue(ProcessState& state) {
  const auto connection = state.MessageQueueConnection();
  if (!connection) return;
  // Set-up failures are logged by the server itself; the next cycle tries again.
  (void)connection->Serve(config::BoxQueueName(state.Config().QuorvelId), config::Action,
                          config::kUnknownAction);
}

int checkPeripherals(ProcessState& state) {
  const auto connection = state.MessageQueueConnection();
  if (!connection) return 0;
  int served = 0;
  for (const auto& record : state.Peripherals().Snapshot()) {
    if (!state.Peripherals().HasIds(record->VendorId, record->ProductId)) continue;
    if (record->IsConnectedToMessageQueue(*connection)) {
      ++served;
    } else {
      connectPeripheralToMessageQueue(state, record);
      if (record->IsConnectedToMessageQueue(*connection)) ++served;
    }
    service::CycleProgress();
  }
  return served;
}

void connectPeripheralToMessageQueue(ProcessState& state,
                                     const std::shared_ptr<const peripheral::Peripheral>& record) {
  // A record without the box's uid would be registered and served under a name every such box
  // shares; the monitor makes none, and none is ever announced.
  if (record->QuorvelUid.empty()) return;
  if (!isOnline(state)) return;
  const config::Config config = state.Config();
  const auto connection = state.MessageQueueConnection();
  if (config.Identifier.empty() || config.ConnectionString.empty() || !connection) return;

  if (registerPeripheral(state, *record, /*logFailure=*/true) == Registration::Failed) return;

  (void)connection->Serve(
      record->MessageQueueName(),
      [record, &attached = state.Peripherals()](const std::string& request) {
        ActionResult result = record->Action(attached, request);
        Facts().NoteCommand(record->PeripheralUid, record->CanPrint(), request, result);
        return result;
      },
      record->Refusal());

  Status saved = record->Save(state.ApiClient(), state.Peripherals().StateOf(*record).status);
  if (!saved && saved.error().Code() == ErrorCode::NotFound &&
      reregisterPeripheral(state, *record)) {
    saved = record->Save(state.ApiClient(), state.Peripherals().StateOf(*record).status);
  }
  if (!saved) {
    logger::Print(saved.error().Text());  // Save has logged it too
    logger::Printf("[api][add] failed to update peripheral %s\n", record->GetVidPid());
  }
}

void checkState(ProcessState& state, const Timing& timing) {
  for (const auto& record : state.Peripherals().Snapshot()) {
    if (state.Config().Token.empty() || record->QuorvelUid.empty()) continue;
    registerPeripheral(state, *record, /*logFailure=*/false);
    service::CycleProgress();
  }

  if (!isOnline(state)) {
    service::SetStatus({.stage = Stage::BackEndUnhealthy});
    FlushStatus(state);  // the technician's doctor tells why the daemon ended
    exitProcess(42);
  }
  service::CycleProgress();

  if (state.Config().Identifier.empty()) {
    service::SetStatus({.stage = Stage::Registering});
    if (auto created = createQuorvelInCore(state); !created) {
      logger::Print(created.error().Text());
      service::SetStatus({.stage = Stage::Registering, .retrying = true});
      return;
    }
    service::CycleProgress();
  }

  if (state.Config().ConnectionString.empty()) {
    Status connected = awaitConnection(state);
    const std::string text = connected ? std::string() : connected.error().Text();
    // The two waiting codes every poll; anything else (a refusal, an expired code, a back end
    // failing) once each time it changes, so a box stuck there says why without flooding.
    if (text == "slow_down" || text == "authorization_pending") {
      logger::Print(text);
    } else if (!text.empty() && text != state.LastPollError()) {
      logger::Print(text);
    }
    state.SetLastPollError(text);
    if (!connected) {
      service::SetStatus(awaitingApproval(state));
      return;
    }
    service::CycleProgress();
  }

  if (state.Config().Token.empty()) {
    service::SetStatus({.stage = Stage::FetchingToken});
    if (Status fetched = fetchToken(state); !fetched) {
      logger::Print(fetched.error().Text());
      service::SetStatus({.stage = Stage::FetchingToken, .retrying = true});
      return;
    }
    service::CycleProgress();
  }

  if (!state.MessageQueueConnection()) {
    service::SetStatus({.stage = Stage::ConnectingBroker});
    if (Status dialled = connectToMessageQueue(state, timing); !dialled) {
      logger::Print(dialled.error().Text());
      service::SetStatus({.stage = Stage::ConnectingBroker, .retrying = true});
      return;
    }
    service::CycleProgress();
  }

  if (!isQuorvelConnectedToMessageQueue(state)) connectQuorvelToMessageQueue(state);
  service::CycleProgress();
  const bool boxQueueServed = isQuorvelConnectedToMessageQueue(state);
  const int peripheralsServed = boxQueueServed ? checkPeripherals(state) : 0;
  const auto connection = state.MessageQueueConnection();
  service::SetStatus({.stage = Stage::Serving,
                      .brokerConnected = connection && connection->Health().connected,
                      .boxQueueServed = boxQueueServed,
                      .peripheralsServed = peripheralsServed});
}

}  // namespace quorvel::agent
