/*
 * Opens a rabbitmq-c connection in fixed steps: allocate the state, attach a TCP or TLS socket,
 * connect, log in, then set the limit for later calls. The state is held by a `Session` from the
 * start, so a failure at a later step frees it on return. Failures come back as error texts built
 * from the library's status or the broker's reply, naming host and port but not the credentials.
 */
#include "broker/amqp.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <fmt/format.h>

namespace quorvel::broker {

void SessionCloser::operator()(amqp_connection_state_t state) const {
  if (state != nullptr) amqp_destroy_connection(state);
}

// AMQP bytes carry a length and no terminating NUL, so the copy goes by `len`; a null pointer or
// zero length gives an empty string.
std::string BytesText(amqp_bytes_t bytes) {
  if (bytes.bytes == nullptr || bytes.len == 0) return {};
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// For a server exception `decoded` points to a struct whose type depends on the method id, so the
// id is checked before each cast. Other methods are shown by number, class in the high half and
// method in the low: basic.ack (60, 80) would read 0x003c0050.
std::string ReplyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusText(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return fmt::format("server connection error {}: {}", close->reply_code,
                           BytesText(close->reply_text));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return fmt::format("server channel error {}: {}", close->reply_code,
                           BytesText(close->reply_text));
      }
      return fmt::format("unexpected server method 0x{:08x}", reply.reply.id);
  }
  return "unknown reply";
}

namespace {

// Splits into whole seconds and the rest in microseconds, as `timeval` wants them: 1500 ms becomes
// 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The connection state owns the socket it gives out. The raw pointer must not be freed here or by
// the caller, on failure either: destroying the state does it.
Result<amqp_socket_t*> makeSocket(amqp_connection_state_t state, const Target& target) {
  if (!target.tls) {
    amqp_socket_t* socket = amqp_tcp_socket_new(state);
    if (socket == nullptr) return Fail("creating a TCP socket failed", ErrorCode::Transport);
    return socket;
  }
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (socket == nullptr) return Fail("creating a TLS socket failed", ErrorCode::Transport);
  // Both checks and the trust store must be in place before the socket is opened, because the TLS
  // handshake runs inside that call.
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 1);
  // rabbitmq-c starts with an empty trust store: add the system's, then the private CA if any.
  auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
    return Fail("loading the system trust store failed", ErrorCode::Transport);
  }
  // The private CA adds to the system's store and does not replace it. A file that cannot be
  // loaded is an InvalidArgument, unlike the Transport failures around it, since dialling again
  // would not cure it.
  if (!target.caCertFile.empty()) {
    const int status = amqp_ssl_socket_set_cacert(socket, target.caCertFile.c_str());
    if (status != AMQP_STATUS_OK) {
      return Fail(fmt::format("loading the CA file {}: {}", target.caCertFile, StatusText(status)),
                  ErrorCode::InvalidArgument);
    }
  }
  return socket;
}

}  // namespace

Result<Session> OpenSession(const Target& target, const DialOptions& options) {
  Session session(amqp_new_connection());
  if (!session) return Fail("creating a broker connection failed", ErrorCode::Transport);
  QUORVEL_TRY_ASSIGN(auto socket, makeSocket(session.get(), target));

  timeval timeout = toTimeval(options.connectTimeout);
  const int opened = amqp_socket_open_noblock(socket, target.host.c_str(), target.port, &timeout);
  if (opened != AMQP_STATUS_OK) {
    return Fail(fmt::format("connecting to {}: {}", target.Where(), StatusText(opened)),
                ErrorCode::Transport);
  }

  // Announcing consumer_cancel_notify makes the broker tell us when it drops a consumer (a
  // deleted queue), so that the consumer is renewed instead of silently lost; with
  // connection.blocked it tells us when it stops reading from us (a resource alarm), so that
  // nothing waits for answers that cannot come.
  amqp_table_entry_t capabilities[2]{};
  capabilities[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capabilities[0].value.value.boolean = 1;
  capabilities[1].key = amqp_cstring_bytes("connection.blocked");
  capabilities[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capabilities[1].value.value.boolean = 1;
  // The tables only point at their data: `properties` at `capabilities`, and `amqp_cstring_bytes`
  // at the caller's text. The arrays and `options.connectionName` must therefore stay alive and
  // unchanged until the login call returns.
  amqp_table_entry_t properties[2]{};
  properties[0].key = amqp_cstring_bytes("capabilities");
  properties[0].value.kind = AMQP_FIELD_KIND_TABLE;
  properties[0].value.value.table.num_entries = 2;
  properties[0].value.value.table.entries = capabilities;
  properties[1].key = amqp_cstring_bytes("connection_name");
  properties[1].value.kind = AMQP_FIELD_KIND_UTF8;
  properties[1].value.value.bytes = amqp_cstring_bytes(options.connectionName.c_str());
  amqp_table_t table{2, properties};

  const auto heartbeat = static_cast<int>(options.heartbeat.count());
  // The 0 proposes no channel limit of our own. rabbitmq-c counts the heartbeat in seconds.
  const amqp_rpc_reply_t login = amqp_login_with_properties(
      session.get(), target.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat, &table,
      AMQP_SASL_METHOD_PLAIN, target.user.c_str(), target.password.c_str());
  // A broker that refuses the login with connection.close has its code and text carried into the
  // error by `ReplyText`.
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    return Fail(fmt::format("logging in at {}: {}", target.Where(), ReplyText(login)),
                ErrorCode::Transport);
  }
  // Every round trip from here on has a limit; one that passes it closes the connection (the
  // link then dials again), so no thread waits for good on a broker that stopped answering.
  const timeval rpcTimeout = toTimeval(options.callTimeout);
  if (amqp_set_rpc_timeout(session.get(), &rpcTimeout) != AMQP_STATUS_OK) {
    return Fail("setting the broker call time-out failed", ErrorCode::Transport);
  }
  return session;
}

// Takes the session by value, so the caller moves it in and keeps nothing to use afterwards. The
// result of the close is ignored because the state is freed either way. The close must come first:
// destroying the state alone would drop the socket without the closing handshake.
void CloseSession(Session session) {
  if (!session) return;
  amqp_connection_close(session.get(), AMQP_REPLY_SUCCESS);
  session.reset();
}

}  // namespace quorvel::broker
