#pragma once
// The rabbitmq-c pieces for programs that make AMQP exchanges of their own (quorvelctl, the test
// clients): the connection-string rules, opening and closing a session, and the texts of the
// library's answers, so that they read and fail exactly as the daemon's link does. The daemon's
// own modules use broker.hpp only, which keeps rabbitmq-c out of their sight.
//
// A session is used by one thread at a time; handing it to another thread needs a
// happens-before (a lock or a queue).

#include <amqp.h>

#include <memory>
#include <string>
#include <string_view>

#include "broker/broker.hpp"
#include "common/error.hpp"

namespace quorvel::broker {

// A connection string taken apart: what rabbitmq-c's URI parser gives, plus the query
// parameters we honour.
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

// ErrorCode::InvalidArgument for a string that is no amqp:// or amqps:// URL; the text never
// holds the password.
[[nodiscard]] Result<Target> ParseUrl(const std::string& url);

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

// The library's bytes as a string, and a string as the library's bytes. The latter points into
// `text`, which must outlive every use of it; the library never writes through it.
std::string BytesText(amqp_bytes_t bytes);
inline amqp_bytes_t AmqpBytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

}  // namespace quorvel::broker
