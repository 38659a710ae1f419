#pragma once
// One rabbitmq-c connection: opening and logging in, closing, and the texts of its errors.
// A session is used by one thread at a time; handing it to another thread needs a
// happens-before (a lock or a queue).

#include <amqp.h>

#include <memory>
#include <string>

#include "broker/broker.hpp"
#include "broker/url.hpp"
#include "common/error.hpp"

namespace quorvel::broker::detail {

struct SessionCloser {
  void operator()(amqp_connection_state_t state) const;
};
using Session = std::unique_ptr<amqp_connection_state_t_, SessionCloser>;

// Connects, verifies the peer (amqps), and logs in with heartbeat, locale "en_US", the
// connection name and the consumer cancel notification capability.
[[nodiscard]] Result<Session> OpenSession(const Target& target, const DialOptions& options);

// Sends connection.close (200), waits for close-ok, and frees the session.
void CloseSession(Session session);

// "server channel error 404: NOT_FOUND - no queue 'q' in vhost '/'", "heartbeat timeout", ...
std::string ReplyText(const amqp_rpc_reply_t& reply);
inline std::string StatusText(int status) {
  return amqp_error_string2(status);
}

std::string BytesText(amqp_bytes_t bytes);

}  // namespace quorvel::broker::detail
