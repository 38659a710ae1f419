#pragma once
// The supervision cycle and the operations it is made of, the status-reset loop and the USB
// event loop. All of them work on the one ProcessState.

#include <memory>
#include <string>

#include "agent/state.hpp"
#include "agent/timing.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

// One supervision cycle: registers known peripherals, checks the back end's health (ending the
// process with 42 when it fails), moves enrolment one step further, connects to the broker and
// keeps the box queue and every peripheral's queue served.
void checkState(ProcessState& state, const Timing& timing);

bool isOnline(ProcessState& state);
[[nodiscard]] Result<std::string> createQuorvelInCore(ProcessState& state);
[[nodiscard]] Status awaitConnection(ProcessState& state);
[[nodiscard]] Status fetchToken(ProcessState& state);
[[nodiscard]] Status connectToMessageQueue(ProcessState& state, const Timing& timing);
bool isQuorvelConnectedToMessageQueue(ProcessState& state);
void connectQuorvelToMessageQueue(ProcessState& state);
// Gives how many attached peripherals have their queue served.
int checkPeripherals(ProcessState& state);
void connectPeripheralToMessageQueue(ProcessState& state,
                                     const std::shared_ptr<const peripheral::Peripheral>& record);
bool isRegistered(const peripheral::Peripheral& record, const config::Config& config);

// Every `timing.statusReset`, while no peripheral is attached, marks all of the box's
// peripherals unavailable at the back end. Never returns.
[[noreturn]] void statusResetLoop(ProcessState& state, const Timing& timing);

// Starts the USB monitor and handles its reports one by one; a monitor error ends the process
// with status 1. Never returns.
[[noreturn]] void usbEventLoop(ProcessState& state, const Timing& timing);

// The record as the event loop logs it: "{Event:add QuorvelUid:q1 ... Device:vid=..,pid=..,
// bus=1,addr=3}".
std::string FormatRecord(const peripheral::Peripheral& record,
                         const peripheral::PeripheralState& state);

}  // namespace quorvel::agent
