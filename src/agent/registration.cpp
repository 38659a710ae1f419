#include "agent/registration.hpp"

#include <mutex>

#include "agent/config_load.hpp"
#include "common/logger.hpp"

namespace quorvel::agent {
namespace {

std::mutex& registrationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<Registration> registerPeripheral(ProcessState& state, const peripheral::Peripheral& record,
                                        bool logFailure) {
  std::lock_guard registering(registrationMutex());
  if (peripheral::IsRegistered(record, state.Config())) return Registration::Known;

  auto registered = peripheral::RegisterDevice(record, state.ApiClient(), state.Config());
  if (!registered) {
    if (logFailure) logger::Print(registered.error().Text());
    return Registration::Failed;
  }
  // The write and the read-back belong together: no other change of the file comes between.
  // A key that cannot be written is kept in memory all the same (and written later): the
  // peripheral is never posted again for it.
  const auto fileLock = state.LockConfigFile();
  config::Config written = state.Config();
  written.Peripherals.push_back(record.ConfigKey());
  if (Status stored = storeRecord(state, written);
      !stored && stored.error().Code() == ErrorCode::ConfigLoad) {
    return Fail(stored.error());
  }
  return Registration::Registered;
}

bool reregisterPeripheral(ProcessState& state, const peripheral::Peripheral& record) {
  std::lock_guard registering(registrationMutex());
  auto registered = peripheral::RegisterDevice(record, state.ApiClient(), state.Config());
  if (!registered) {
    logger::Print(registered.error().Text());
    return false;
  }
  return true;
}

}  // namespace quorvel::agent
