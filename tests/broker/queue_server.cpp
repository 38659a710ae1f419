// A command server in a process of its own, for tests that need two (the link keeps one server
// per queue in a process):
//   queue_server URL QUEUE classic|quorum PREFIX
// answers every request with "<PREFIX>:<request>" until it is killed; logs "Open queue: QUEUE".

#include <unistd.h>

#include <cstdio>
#include <string>

#include "broker/broker.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 5) {
    std::fprintf(stderr, "usage: queue_server URL QUEUE classic|quorum PREFIX\n");
    return 2;
  }
  const auto type = broker::ParseQueueType(argv[3]);
  if (!type) {
    std::fprintf(stderr, "%s\n", type.error().Text().c_str());
    return 2;
  }
  broker::DialOptions options;
  options.connectionName = std::string("queue_server ") + argv[4];
  options.repairDelay = std::chrono::milliseconds(200);
  options.queueType = *type;
  auto connection = broker::Connection::Dial(argv[1], options);
  if (!connection) {
    std::fprintf(stderr, "%s\n", connection.error().Text().c_str());
    return 1;
  }
  const std::string prefix = std::string(argv[4]) + ":";
  const auto served = (*connection)->Serve(argv[2], [prefix](const std::string& request) {
    return ActionResult{prefix + request, std::nullopt};
  });
  if (!served) return 1;
  for (;;)
    pause();
}
