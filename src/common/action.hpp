#pragma once
// A command handler: request text in, reply text out, plus an error indication. The command
// server publishes the reply text in every case; the error is only for logs and tests.

#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace quorvel {

struct ActionResult {
  std::string reply;
  std::optional<Error> error;
};

using ActionFn = std::function<ActionResult(const std::string& request)>;

}  // namespace quorvel
