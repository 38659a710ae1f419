#include "agent/status_reset.hpp"

#include <thread>

#include "common/logger.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::agent {

void statusResetLoop(ProcessState& state, const Timing& timing) {
  for (;;) {
    const config::Config config = state.Config();
    // Before the box has its uid and token there is nothing it may list.
    const bool enrolled = !config.QuorvelId.empty() && !config.Token.empty();
    // While the health check fails the reset waits (its call would only fail, every time); it
    // runs again within one interval of the back end's return.
    if (enrolled && state.Peripherals().Empty() && state.BackEndHealthy() != false) {
      if (Status reset = peripheral::SetDefaultPeripheralStatus(state.ApiClient(), config,
                                                                state.Peripherals());
          !reset) {
        logger::Print(reset.error().Text());
      }
    }
    std::this_thread::sleep_for(timing.statusReset);
  }
}

}  // namespace quorvel::agent
