#pragma once
// What a box must never tell, in its status snapshot, a doctor's report of it or its answer to
// "status": the activation code, the API token, the broker's URL (connection string) or its
// password. One list, one check, for every text the box gives out.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {

// The secrets of the one box of `backend`, with the broker URLs it was given.
inline std::vector<std::string> BoxSecrets(const Backend& backend,
                                           const std::vector<std::string>& brokerUrls) {
  std::vector<std::string> secrets = brokerUrls;
  const nlohmann::json box = backend.Box();
  for (const char* key : {"activationCode", "quorvelToken"}) {
    if (box.is_object() && box.contains(key) && box[key].is_string() &&
        !box[key].get<std::string>().empty()) {
      secrets.push_back(box[key]);
    }
  }
  secrets.push_back(Broker().amqpUrl);
  secrets.push_back("amqp://");
  secrets.push_back(":" + Broker().password + "@");
  return secrets;
}

inline ::testing::AssertionResult HoldsNoSecret(const std::string& text,
                                                const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (text.find(secret) != std::string::npos) {
      return ::testing::AssertionFailure() << "holds \"" << secret << "\": " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvel::test
