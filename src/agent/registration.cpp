#include "agent/registration.hpp"

#include "agent/config_load.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {

Result<Registration> registerPeripheral(ProcessState& state, const peripheral::Peripheral& record,
                                        bool logFailure) {
  if (peripheral::IsRegistered(record, state.Config())) return Registration::Known;

  auto registered = peripheral::RegisterDevice(record, state.ApiClient(), state.Config());
  if (!registered) {
    if (logFailure) logger::Print(registered.error().Text());
    return Registration::Failed;
  }
  // The write and the read-back belong together: no other change of the file comes between.
  // A key that cannot be written is kept in memory all the same (and written later): the
  // peripheral is never posted again for it, but it is not stored yet.
  const auto fileLock = state.LockConfigFile();
  config::Config written = state.Config();
  written.Peripherals.push_back(record.ConfigKey());
  QUORVEL_TRY(storeRecord(state, written));
  return Registration::Registered;
}

bool reregisterPeripheral(ProcessState& state, const peripheral::Peripheral& record) {
  auto registered = peripheral::RegisterDevice(record, state.ApiClient(), state.Config());
  if (!registered) {
    logger::Print(registered.error().Text());
    return false;
  }
  return true;
}

}  // namespace quorvel::agent
