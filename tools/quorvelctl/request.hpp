#pragma once
// One request/reply exchange with a command server through the broker, as a back end makes it:
// the request goes to the default exchange with the queue as routing key, a fresh correlation
// id and an exclusive, server-named reply queue; the reply with that correlation id is the
// answer.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quorvel::ctl {

struct CallOptions {
  std::string url;         // amqp:// or amqps:// connection string
  std::string caCertFile;  // amqps: a CA to trust besides the system's (overrides ?cacertfile=)
  // How long to wait for the reply; also the limit of the connect. The request expires at the
  // broker after this long, so a box that comes back later never acts on it.
  std::chrono::milliseconds timeout{10000};
  // The request's AMQP type property ("drawer-open", "drawer-status"); empty: none is sent.
  std::string type = {};
};

struct Reply {
  std::string body;  // byte for byte
  // The reply's AMQP headers in the order they came (a peripheral's queue sends
  // "quorvel-outcome" and, on a print, "quorvel-bytes"): strings as they are, integers in
  // decimal, other kinds left out; each byte outside printable ASCII as '?'.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The reply. Errors: ErrorCode::Timeout when no reply came in time,
// ErrorCode::NotFound when the broker has no such queue (the request came back unrouted),
// ErrorCode::InvalidArgument for an unusable URL or CA file, ErrorCode::Transport for the
// connection (connect, TLS, login, channel). No error text holds the password.
[[nodiscard]] Result<Reply> Call(const CallOptions& options, const std::string& queue,
                                 const std::string& body);

}  // namespace quorvel::ctl
