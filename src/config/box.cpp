// The box queue's name; its commands are the agent's.

#include "config/config.hpp"

namespace quorvel::config {

std::string BoxQueueName(const std::string& quorvelId) {
  return quorvelId + "-quorvel";
}

}  // namespace quorvel::config
