#include "agent/activities.hpp"

namespace quorvel::agent {

// The status-reset loop, the USB event loop and the supervision cycle are wired here as they
// are built.
Activities DefaultActivities() {
  return {};
}

}  // namespace quorvel::agent
