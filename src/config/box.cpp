// The box queue: its name and its command handler.

#include "config/config.hpp"

namespace quorvel::config {

std::string BoxQueueName(const std::string& quorvelId) {
  return quorvelId + "-quorvel";
}

ActionResult Action(const std::string& request) {
  if (request == "version") return {std::string(kVersion), std::nullopt, /*readOnly=*/true};
  return {kUnknownAction, std::nullopt, /*readOnly=*/true};
}

}  // namespace quorvel::config
