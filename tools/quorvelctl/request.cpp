#include "request.hpp"

#include <amqp.h>
#include <sys/time.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "broker/amqp.hpp"
#include "common/action.hpp"

namespace quorvel::ctl {
namespace {

using broker::AmqpBytes;
using broker::BytesText;
using broker::ReplyText;
using Clock = std::chrono::steady_clock;

// AMQP keeps channel 0 for the connection itself, so 1 is the lowest usable number.
constexpr amqp_channel_t kChannel = 1;

// Two 32-bit random values, each padded to eight hex digits, give a suffix of constant length:
// 0x1f becomes 0000001f.
std::string freshCorrelationId() {
  std::random_device random;
  return fmt::format("quorvelctl-{:08x}{:08x}", random(), random());
}

// The library keeps only the result of the latest RPC on the connection, so this has to run
// directly after the call it checks, before another one replaces the result.
Status checkRpc(amqp_connection_state_t state, const std::string& what) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(state);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
  return Fail(what + ": " + ReplyText(reply), ErrorCode::Transport);
}

// The private reply queue: exclusive, auto-deleted, named by the broker, consumed without acks.
Result<std::string> openReplyQueue(amqp_connection_state_t state) {
  amqp_channel_open(state, kChannel);
  QUORVEL_TRY(checkRpc(state, "opening a channel"));
  // The flags after the empty name are passive 0, durable 0, exclusive 1 and auto-delete 1; the
  // empty name makes the broker choose one.
  const auto* declared =
      amqp_queue_declare(state, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (declared == nullptr) return Fail(checkRpc(state, "declaring the reply queue").error());
  // Copied into a string of its own, because the declare result lives in memory that the library
  // reuses.
  std::string name = BytesText(declared->queue);
  // The flags are no-local 0, no-ack 1 and exclusive 1. Without acks a delivery is settled once
  // sent, so awaitReply has nothing to confirm.
  amqp_basic_consume(state, kChannel, AmqpBytes(name), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  QUORVEL_TRY(checkRpc(state, "consuming from the reply queue"));
  return name;
}

// Mandatory, so that a request for a queue that does not exist comes back at once instead of
// being dropped; the expiration removes it from the queue when nobody took it in time.
Status publish(amqp_connection_state_t state, const std::string& queue, const std::string& body,
               const std::string& replyTo, const std::string& correlationId,
               std::chrono::milliseconds timeout, const std::string& type) {
  const std::string expiration = std::to_string(timeout.count());
  amqp_basic_properties_t properties{};
  properties._flags =
      AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
  properties.reply_to = AmqpBytes(replyTo);
  properties.correlation_id = AmqpBytes(correlationId);
  properties.expiration = AmqpBytes(expiration);
  if (!type.empty()) {
    properties._flags |= AMQP_BASIC_TYPE_FLAG;
    properties.type = AmqpBytes(type);
  }
  const int status = amqp_basic_publish(state, kChannel, amqp_empty_bytes, AmqpBytes(queue), 1, 0,
                                        &properties, AmqpBytes(body));
  if (status != AMQP_STATUS_OK) {
    return Fail(fmt::format("publishing the request: {}", amqp_error_string2(status)),
                ErrorCode::Transport);
  }
  return {};
}

// A frame that is not a delivery: a returned request (no such queue), or the broker closing.
Status handleOtherFrame(amqp_connection_state_t state, const std::string& queue) {
  amqp_frame_t frame;
  // amqp_consume_message has left the unexpected frame queued, so this call fetches that frame.
  const int status = amqp_simple_wait_frame(state, &frame);
  if (status != AMQP_STATUS_OK) {
    return Fail(fmt::format("reading from the broker: {}", amqp_error_string2(status)),
                ErrorCode::Transport);
  }
  // Header and body frames say nothing about the outcome here; an empty status lets awaitReply go
  // on waiting.
  if (frame.frame_type != AMQP_FRAME_METHOD) return {};
  switch (frame.payload.method.id) {
    case AMQP_BASIC_RETURN_METHOD: {
      amqp_message_t returned;
      amqp_read_message(state, frame.channel, &returned, 0);
      amqp_destroy_message(&returned);
      return Fail(fmt::format("the broker has no queue '{}'", queue), ErrorCode::NotFound);
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* close = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      return Fail(fmt::format("the broker closed the channel: {} {}", close->reply_code,
                              BytesText(close->reply_text)),
                  ErrorCode::Transport);
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* close = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      return Fail(fmt::format("the broker closed the connection: {} {}", close->reply_code,
                              BytesText(close->reply_text)),
                  ErrorCode::Transport);
    }
    default:
      return {};
  }
}

std::string printable(std::string text) {
  for (char& c : text)
    if (c < 0x20 || c > 0x7e) c = '?';
  return text;
}

std::vector<std::pair<std::string, std::string>> headersOf(const amqp_basic_properties_t& p) {
  std::vector<std::pair<std::string, std::string>> headers;
  if ((p._flags & AMQP_BASIC_HEADERS_FLAG) == 0) return headers;
  for (int i = 0; i < p.headers.num_entries; ++i) {
    const amqp_table_entry_t& entry = p.headers.entries[i];
    const amqp_field_value_t& value = entry.value;
    std::string text;
    switch (value.kind) {
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        text = BytesText(value.value.bytes);
        break;
      case AMQP_FIELD_KIND_I8:
        text = std::to_string(value.value.i8);
        break;
      case AMQP_FIELD_KIND_I16:
        text = std::to_string(value.value.i16);
        break;
      case AMQP_FIELD_KIND_I32:
        text = std::to_string(value.value.i32);
        break;
      case AMQP_FIELD_KIND_I64:
        text = std::to_string(value.value.i64);
        break;
      case AMQP_FIELD_KIND_U8:
        text = std::to_string(value.value.u8);
        break;
      case AMQP_FIELD_KIND_U16:
        text = std::to_string(value.value.u16);
        break;
      case AMQP_FIELD_KIND_U32:
        text = std::to_string(value.value.u32);
        break;
      case AMQP_FIELD_KIND_U64:
        text = std::to_string(value.value.u64);
        break;
      default:
        continue;
    }
    headers.emplace_back(printable(BytesText(entry.key)), printable(std::move(text)));
  }
  // In one order whatever the broker's: RabbitMQ 4 hands a table on sorted by name, 3.10 as it
  // was sent. The outcome first, then the bytes, then any other by name.
  const auto rank = [](const std::string& name) {
    return name == kOutcomeHeader ? 0 : name == kBytesHeader ? 1 : 2;
  };
  std::stable_sort(headers.begin(), headers.end(), [&](const auto& a, const auto& b) {
    return rank(a.first) != rank(b.first) ? rank(a.first) < rank(b.first) : a.first < b.first;
  });
  return headers;
}

Result<Reply> awaitReply(amqp_connection_state_t state, const std::string& queue,
                         const std::string& correlationId, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    timeval wait{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
    amqp_maybe_release_buffers(state);
    amqp_envelope_t envelope;
    const amqp_rpc_reply_t got = amqp_consume_message(state, &envelope, &wait, 0);
    if (got.reply_type == AMQP_RESPONSE_NORMAL) {
      const auto& p = envelope.message.properties;
      const bool ours = (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0 &&
                        BytesText(p.correlation_id) == correlationId;
      Reply reply{BytesText(envelope.message.body),
                  ours ? headersOf(p) : decltype(Reply::headers){}};
      amqp_destroy_envelope(&envelope);
      if (ours) return reply;
      continue;  // not the answer to this request
    }
    if (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (got.library_error == AMQP_STATUS_TIMEOUT) break;
      if (got.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        QUORVEL_TRY(handleOtherFrame(state, queue));
        continue;
      }
    }
    return Fail("waiting for the reply: " + ReplyText(got), ErrorCode::Transport);
  }
  return Fail(fmt::format("no reply from queue '{}' within {:g} s", queue,
                          std::chrono::duration<double>(timeout).count()),
              ErrorCode::Timeout);
}

}  // namespace

Result<Reply> Call(const CallOptions& options, const std::string& queue, const std::string& body) {
  QUORVEL_TRY_ASSIGN(auto target, broker::ParseUrl(options.url));
  if (!options.caCertFile.empty()) {
    if (!target.tls) {
      return Fail("a CA file needs an amqps:// URL", ErrorCode::InvalidArgument);
    }
    target.caCertFile = options.caCertFile;
  }

  broker::DialOptions dial;
  dial.connectionName = "quorvelctl";
  dial.heartbeat = std::chrono::seconds(0);  // one short exchange; the deadline guards it
  dial.connectTimeout = options.timeout;
  QUORVEL_TRY_ASSIGN(auto session, broker::OpenSession(target, dial));
  amqp_connection_state_t state = session.get();

  QUORVEL_TRY_ASSIGN(auto replyQueue, openReplyQueue(state));
  const std::string correlationId = freshCorrelationId();
  QUORVEL_TRY(
      publish(state, queue, body, replyQueue, correlationId, options.timeout, options.type));
  auto reply = awaitReply(state, queue, correlationId, options.timeout);
  broker::CloseSession(std::move(session));
  return reply;
}

}  // namespace quorvel::ctl
