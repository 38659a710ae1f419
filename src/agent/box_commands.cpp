#include "agent/box_commands.hpp"

#include "agent/status_snapshot.hpp"
#include "config/config.hpp"

namespace quorvel::agent {

ActionResult Action(const std::string& request, const std::function<nlohmann::json()>& status) {
  if (request == "version") return {std::string(config::kVersion), std::nullopt, /*readOnly=*/true};
  if (request == "status" && status) {
    nlohmann::json document = status();
    document["writtenAt"] = statusTimeText(WallClock::now());
    // A name a device gave itself may not be UTF-8: replaced, never a failed reply.
    return {document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt,
            /*readOnly=*/true, kStatusContentType};
  }
  return {kUnknownAction, std::nullopt, /*readOnly=*/true};
}

ActionFn boxAction(const ProcessState& state) {
  return [&state](const std::string& request) {
    return Action(request, [&state] { return gatherStatus(state); });
  };
}

}  // namespace quorvel::agent
