#pragma once
// The serving side of the main loop: the broker connection, the box queue's command server and
// one command server for every attached peripheral, with its registration and status updates.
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

// Registers the peripheral when its key is not stored, starts its command server and saves its
// status at the back end. Checks the back end's health first. Does nothing when the box is not
// enrolled or there is no broker connection. While the back end is unhealthy a peripheral whose
// key is stored is served all the same and its status update waits (ProcessState::Held); a new
// one waits for the back end to register it. Fails only with ErrorCode::ConfigLoad, when the
// configuration could not be loaded after its key was stored: the daemon cannot go on.
[[nodiscard]] Status connectPeripheralToMessageQueue(
    ProcessState& state, const std::shared_ptr<const peripheral::Peripheral>& record);

// The same, with the back end's health known (the supervision cycle has just checked it).
[[nodiscard]] Status connectPeripheral(ProcessState& state,
                                       const std::shared_ptr<const peripheral::Peripheral>& record,
                                       bool healthy);

// Saves `record`'s status as the list has it now; a failure (other than an unknown peripheral)
// is kept for the next healthy cycle. `held`: it is a held update being sent, which is not kept
// a second time.
void saveStatus(ProcessState& state, const std::shared_ptr<const peripheral::Peripheral>& record,
                const char* what, bool held = false);

// A printer that cannot print (out of paper, an error) is unavailable to the back end until it
// can again: one update per change, from the supervision cycle and at once when the printer's
// readiness changes (kEventReadiness). Nothing for a record that is not a printer or not the
// one registered.
void reportPrinterReadiness(ProcessState& state, const peripheral::Peripheral& record);

// Sends the status updates held while the back end was unhealthy, in their order.
void sendHeldUpdates(ProcessState& state);

namespace box {

// True when the queue (the box's or a peripheral's) has a consumer. No connection, or no
// channel, gives false.
bool IsConnectedToMessageQueue(const std::shared_ptr<broker::Connection>& connection,
                               const std::string& queueName);

}  // namespace box

}  // namespace quorvel::agent
