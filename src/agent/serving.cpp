#include "agent/serving.hpp"

#include <memory>
#include <set>

#include "agent/box_commands.hpp"
#include "agent/command_failures.hpp"
#include "agent/enrolment.hpp"
#include "agent/process.hpp"
#include "agent/registration.hpp"
#include "agent/service.hpp"
#include "agent/status_facts.hpp"
#include "broker/broker.hpp"
#include "common/logger.hpp"
#include "config/config.hpp"

namespace quorvel::agent {
namespace {

// Beyond the transfers of a running command: its reply memory, reply, acknowledgement and close.
constexpr std::chrono::seconds kExitDrainMargin{10};

// The type of the queues the box declares, from ".env" or the environment (never from or into
// "quorvel.conf"'s six keys). A value it does not know is logged and the default used: the box
// still serves, and a queue that exists is served as it is whatever its type.
broker::QueueType queueTypeSetting(const config::Environment& env) {
  const auto found = env.find(kQueueTypeVariable);
  if (found == env.end()) return broker::QueueType::Classic;
  auto type = broker::ParseQueueType(found->second);
  if (type) return *type;
  logger::Printf("%s: %s; declaring classic queues", kQueueTypeVariable, type.error().Text());
  return broker::QueueType::Classic;
}

}  // namespace

Status connectToMessageQueue(ProcessState& state, const Timing& timing) {
  const config::Config config = state.Config();
  broker::DialOptions options;
  options.connectionName = "quorvel " + config.QuorvelId;
  options.repairDelay = timing.repair;
  options.redialCeiling = timing.redialCeiling;
  options.replyMemoryDir = state.Dir();
  options.queueType = queueTypeSetting(state.Environment());
  auto connection = broker::Connection::Dial(config.ConnectionString, options);
  if (!connection) {
    logger::Printf("%s: %s", "failed to connect to message queue", connection.error().Text());
    statusFacts().SetBrokerDialError(connection.error().Text());
    return Fail(connection.error());
  }
  statusFacts().SetBrokerDialError("");
  // The daemon's own exits let a running command finish and be acknowledged first: at most
  // one transfer of each kind, then the reply, the acknowledgement and the close.
  const auto timeouts = peripheral::GetTransferTimeouts();
  setExitDrain([drained = *connection] { drained->Drain(); },
               timeouts.write + timeouts.statusRead + kExitDrainMargin);
  state.SetMessageQueueConnection(std::move(*connection));
  return {};
}

bool isQuorvelConnectedToMessageQueue(ProcessState& state) {
  return box::IsConnectedToMessageQueue(state.MessageQueueConnection(),
                                        config::BoxQueueName(state.Config().QuorvelId));
}

void connectQuorvelToMessageQueue(ProcessState& state) {
  const auto connection = state.MessageQueueConnection();
  if (!connection) return;
  // Set-up failures are logged by the server itself; the next cycle tries again.
  (void)connection->Serve(config::BoxQueueName(state.Config().QuorvelId), boxAction(state),
                          kUnknownAction);
}

Result<int> checkPeripherals(ProcessState& state, bool healthy) {
  const auto connection = state.MessageQueueConnection();
  if (!connection) return 0;
  int served = 0;
  for (const auto& record : state.Peripherals().Snapshot()) {
    if (!state.Peripherals().HasIds(record->VendorId, record->ProductId)) continue;
    if (box::IsConnectedToMessageQueue(connection, record->MessageQueueName())) {
      ++served;
    } else {
      QUORVEL_TRY(connectPeripheral(state, record, healthy));
      if (box::IsConnectedToMessageQueue(connection, record->MessageQueueName())) ++served;
    }
    service::cycleProgress();
  }
  return served;
}

Status connectPeripheralToMessageQueue(
    ProcessState& state, const std::shared_ptr<const peripheral::Peripheral>& record) {
  if (record->QuorvelUid.empty()) return {};
  // The last health check's verdict: a report never waits on the back end for a check of its
  // own. While the cycle's check is on its way the verdict may be stale (a back end that hangs):
  // a new peripheral waits for it, and the cycle registers it after a passed check.
  return connectPeripheral(state, record,
                           state.BackEndHealthy() == true && !state.HealthCheckRunning());
}

Status connectPeripheral(ProcessState& state,
                         const std::shared_ptr<const peripheral::Peripheral>& record,
                         bool healthy) {
  // A record without the box's uid would be registered and served under a name every such box
  // shares; the monitor makes none, and none is ever announced.
  if (record->QuorvelUid.empty()) return {};
  const config::Config config = state.Config();
  const auto connection = state.MessageQueueConnection();
  if (config.Identifier.empty() || config.ConnectionString.empty() || !connection) return {};
  // The commands need the broker, not the back end: a peripheral the back end knows already is
  // served through its outage. A new one is registered once it is back (checkPeripherals).
  if (!healthy && (config.Token.empty() || !peripheral::IsRegistered(*record, config))) return {};

  if (healthy) {
    // Posted but its key not stored (a full or read-only disk): the key waits in memory for the
    // next write and the peripheral is served all the same.
    auto registration = registerPeripheral(state, *record, /*logFailure=*/true);
    if (!registration && registration.error().Code() == ErrorCode::ConfigLoad)
      return Fail(registration.error());
    if (registration && *registration == Registration::Failed) return {};
  }

  (void)connection->Serve(
      record->MessageQueueName(),
      [record, &attached = state.Peripherals(),
       failures = std::make_shared<FailureLog>(record->MessageQueueName())](
          const std::string& request, const StartedFn& started,
          const RequestProperties& properties) {
        ActionResult result = peripheral::Action(attached, *record, request, started, properties);
        // A kick-port drawer's request is told by its type: its body is no print.
        const bool drawer = peripheral::IsKickDrawerRequest(properties);
        const std::string& asked = drawer ? properties.type : request;
        statusFacts().NoteCommand(record->PeripheralUid, record->CanPrint() && !drawer, asked,
                                  result);
        failures->Note(record->CanPrint() && !drawer, asked, result);
        return result;
      },
      peripheral::Refusal(*record), broker::Replies::WithOutcome);

  // Its status is the status sync's: told once the back end answers, now that it is served.
  state.Statuses().Change(
      [&](StatusBook& book) { book.served.insert(record->MessageQueueName()); });
  state.WakeStatusSync();
  return {};
}

int printersNotReady(const ProcessState& state) {
  int notReady = 0;
  for (const auto& record : state.Peripherals().Snapshot()) {
    if (record->CanPrint() &&
        !state.Peripherals().PrinterConditionOf(record->GetVidPid()).CanPrint()) {
      ++notReady;
    }
  }
  return notReady;
}

int peripheralsServed(ProcessState& state) {
  const auto connection = state.MessageQueueConnection();
  std::set<std::string> served;
  for (const auto& record : state.Peripherals().Snapshot()) {
    if (served.contains(record->MessageQueueName())) continue;
    if (box::IsConnectedToMessageQueue(connection, record->MessageQueueName()))
      served.insert(record->MessageQueueName());
  }
  return static_cast<int>(served.size());
}

namespace box {

bool IsConnectedToMessageQueue(const std::shared_ptr<broker::Connection>& connection,
                               const std::string& queueName) {
  if (!connection) return false;
  auto channel = connection->Channel();
  if (!channel) return false;
  const bool served = (*channel)->HasConsumer(queueName);
  (void)(*channel)->Close();
  return served;
}

}  // namespace box

}  // namespace quorvel::agent
