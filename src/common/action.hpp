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
  // Nothing outside the process changed (a version, a drawer's status, a request it ignores):
  // running it again is harmless, so the server does not keep it in its reply memory (which
  // costs a disk flush per request).
  bool readOnly = false;
};

using ActionFn = std::function<ActionResult(const std::string& request)>;

}  // namespace quorvel
