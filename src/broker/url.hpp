#pragma once
// Connection strings: what rabbitmq-c's URI parser gives, plus the query parameters we honour.

#include <string>

#include "common/error.hpp"

namespace quorvel::broker::detail {

struct Target {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
  std::string caCertFile;  // `cacertfile` query parameter; empty: system trust store only

  // host:port, for error texts (never the credentials).
  std::string Where() const { return host + ":" + std::to_string(port); }
};

[[nodiscard]] Result<Target> ParseUrl(const std::string& url);

}  // namespace quorvel::broker::detail
