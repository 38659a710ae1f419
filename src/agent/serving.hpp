#pragma once
// The serving side of the main loop: the broker connection, the box queue's command server and
// one command server for every attached peripheral, with its registration (its status updates
// are the status sync's, agent/status_sync.hpp).
// Only the main loop calls these (the supervision cycle, and the USB reports it serves between
// cycles): it owns the peripherals' life.

#include <memory>
#include <string>

#include "agent/state.hpp"
#include "agent/timing.hpp"
#include "broker/broker.hpp"
#include "common/error.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// The setting that chooses the type of the box's queues: "classic" (the default) or "quorum".
inline constexpr const char* kQueueTypeVariable = "QUORVEL_QUEUE_TYPE";

// Dials the broker with the stored connection string and keeps the connection for the rest of
// the process. A failure is logged ("failed to connect to message queue: <error>") and given.
[[nodiscard]] Status connectToMessageQueue(ProcessState& state, const Timing& timing);

// The box queue has a consumer; false before the broker connection exists.
bool isQuorvelConnectedToMessageQueue(ProcessState& state);

// Starts the box queue's command server (its set-up failures are logged by the server).
void connectQuorvelToMessageQueue(ProcessState& state);

// Connects every attached peripheral whose queue has no consumer; `healthy`: the cycle's health
// check just passed. Gives how many attached peripherals have their queue served, or
// ErrorCode::ConfigLoad as connectPeripheralToMessageQueue does.
[[nodiscard]] Result<int> checkPeripherals(ProcessState& state, bool healthy = true);

// Registers the peripheral when its key is not stored and starts its command server; the status
// sync tells its status. Goes by the last health check (none of its own). Does nothing when the
// box is not enrolled or there is no broker connection. While the back end is unhealthy (or
// before its first check) a peripheral whose key is stored is served all the same; a new one
// waits for the back end to register it. Fails only with ErrorCode::ConfigLoad, when the
// configuration could not be loaded after its key was stored: the daemon cannot go on.
[[nodiscard]] Status connectPeripheralToMessageQueue(
    ProcessState& state, const std::shared_ptr<const peripheral::Peripheral>& record);

// The same, with the back end's health known (the supervision cycle has just checked it).
[[nodiscard]] Status connectPeripheral(ProcessState& state,
                                       const std::shared_ptr<const peripheral::Peripheral>& record,
                                       bool healthy);

// The attached printers that say they cannot print.
int printersNotReady(const ProcessState& state);

// The attached peripherals whose queue has its consumer now (twins counted once).
int peripheralsServed(ProcessState& state);

namespace box {

// True when the queue (the box's or a peripheral's) has a consumer. No connection, or no
// channel, gives false.
bool IsConnectedToMessageQueue(const std::shared_ptr<broker::Connection>& connection,
                               const std::string& queueName);

}  // namespace box

}  // namespace quorvel::agent
