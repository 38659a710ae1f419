#pragma once
// Registering one peripheral at the back end and recording its key in the configuration.

#include "agent/state.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

enum class Registration { Known, Registered, Failed };

// When the peripheral's key is not in the configuration: posts it to the back end, adds the key
// to "quorvel.conf" and reads the configuration back. Only the main loop registers (the
// supervision cycle and the USB reports it serves between cycles), one peripheral at a time, each
// from the configuration as it stands then, so a peripheral is posted once per plug-in and no key
// is ever dropped from the file. A registration the back end did not take is Failed, logged when
// `logFailure` is set. Fails when the key could not be stored: with the write's error (logged by
// storeRecord; the key is kept in memory and written at the next cycle, so the peripheral is not
// posted again), or with ErrorCode::ConfigLoad when the configuration could not be loaded after
// it (logged by the load).
[[nodiscard]] Result<Registration> registerPeripheral(ProcessState& state,
                                                      const peripheral::Peripheral& record,
                                                      bool logFailure);

// Posts a peripheral whose key is stored but which the back end does not know (an update was
// answered 404: registered under another uid by an older version, or deleted there) once more;
// the key is not added again. Logs a failure; true when the back end took it.
bool reregisterPeripheral(ProcessState& state, const peripheral::Peripheral& record);

}  // namespace quorvel::agent
