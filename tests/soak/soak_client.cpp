/*
 * Runs both ends of the soak's traffic, each as a loop on its own thread. The publishing loop
 * makes numbered requests at a steady pace, enters each in the ledger, publishes it and waits for
 * the broker's confirm before the next. The consuming loop takes replies, enters them in the same
 * ledger by correlation id and then acknowledges them. In both loops a null connection means "dial
 * now": a failure destroys the connection, and the next round sets up a new one from scratch.
 */
#include "soak_client.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <pthread.h>

#include <chrono>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "broker/amqp.hpp"
#include "common/action.hpp"
#include "support/eventually.hpp"

namespace quorvel::test::soak {
namespace {

using namespace std::chrono_literals;

// Reads the result of the latest synchronous call on this connection, so it must come straight
// after the call it judges.
bool rpcOk(amqp_connection_state_t state) {
  return amqp_get_rpc_reply(state).reply_type == AMQP_RESPONSE_NORMAL;
}

// Announces the "connection.blocked" capability: in a resource alarm the broker stops reading
// from a publishing connection and says so, and says so again when the alarm ends.
amqp_table_entry_t kBlockedEntry = [] {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes("connection.blocked");
  entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  entry.value.value.boolean = 1;
  return entry;
}();
amqp_table_entry_t kCapabilitiesEntry = [] {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes("capabilities");
  entry.value.kind = AMQP_FIELD_KIND_TABLE;
  entry.value.value.table = amqp_table_t{1, &kBlockedEntry};
  return entry;
}();
// The nested tables hold pointers to the entries above, not copies, so those entries need static
// lifetime.
const amqp_table_t kBlockedCapable{1, &kCapabilitiesEntry};

// A connection with channel 1 open, or null.
amqp_connection_state_t dial(const std::string& url) {
  std::string buffer = url;  // amqp_parse_url writes into it
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) return nullptr;
  amqp_connection_state_t state = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  timeval connectTimeout{2, 0};
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  // The steps run in order and stop at the first failure; destroying the state frees the socket
  // too. The 0 before the properties turns heartbeats off, so a long block is not cut short by a
  // missed one.
  if (socket == nullptr ||
      amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout) != AMQP_STATUS_OK ||
      amqp_login_with_properties(state, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, &kBlockedCapable,
                                 AMQP_SASL_METHOD_PLAIN, info.user, info.password)
              .reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(state);
    return nullptr;
  }
  amqp_channel_open(state, 1);
  if (!rpcOk(state)) {
    amqp_destroy_connection(state);
    return nullptr;
  }
  return state;
}

// Frames other than the awaited one mean trouble when they close something.
bool closes(const amqp_frame_t& frame) {
  // The payload is a union: the method id may be read only once the frame is known to be a method
  // frame.
  return frame.frame_type == AMQP_FRAME_METHOD &&
         (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD ||
          frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD);
}

}  // namespace

std::string PrintPayload(const std::string& runTag, std::uint64_t number) {
  return fmt::format("soak {} {:08d}\n", runTag, number);
}

// The thread starts in the last initializer, and `thread_` is declared last, so run() finds every
// other member built. Keep that order.
Publisher::Publisher(Traffic traffic, Ledger& ledger)
    : traffic_(std::move(traffic)), ledger_(ledger), thread_([this] { run(); }) {}

// May be called twice, as the destructor does after an explicit call. The flag is read between
// requests, so a request already published first gets its outcome, which can take up to the
// confirm deadline.
void Publisher::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Publisher::run() {
  pthread_setname_np(pthread_self(), "soak-publish");
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / traffic_.requestsPerSecond));
  amqp_connection_state_t state = nullptr;
  // `tag` mirrors the broker's delivery tags, which count from 1 on each new channel; `number`
  // runs on across dials, so ids never repeat.
  std::uint64_t tag = 0, number = 0;
  // Every retry waits the same `retryAfter`, so appending keeps the queue sorted and only its
  // front needs checking.
  std::deque<std::pair<Clock::time_point, Request>> retries;  // due, oldest first
  bool blocked = false;  // the broker said so and has not said otherwise since
  auto due = Clock::now();
  auto drop = [&] {
    if (state != nullptr) amqp_destroy_connection(state);
    state = nullptr;
  };
  while (!stop_) {
    if (state == nullptr) {
      state = dial(traffic_.url);
      if (state != nullptr) {
        // Confirm mode belongs to the channel, so each new connection has to ask for it again.
        amqp_confirm_select(state, 1);
        if (!rpcOk(state)) drop();
      }
      if (state == nullptr) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      ++dials_;
      tag = 0;
      blocked = false;
    }
    std::this_thread::sleep_until(due);
    // After a 10 s pause at 50 requests a second, `due` moves to 1 s ago: about 50 requests follow
    // without a wait, not 500.
    due = std::max(due + period, Clock::now() - 1s);  // at most 1 s of backlog after a pause

    Request request;
    // A due retry takes this round's slot and uses up no number, so the overall pace stays the
    // same.
    if (!retries.empty() && retries.front().first <= Clock::now()) {
      request = std::move(retries.front().second);
      retries.pop_front();
    } else {
      request.id = fmt::format("soak-{}", ++number);
      request.kind = number % traffic_.printEvery == 0 ? Kind::Print : Kind::Version;
      request.body =
          request.kind == Kind::Print ? PrintPayload(traffic_.runTag, number) : "version";
      // Dividing gives the print's ordinal: with the defaults, number 40 is print 10 and goes
      // without a reply-to.
      request.withReplyTo = request.kind == Kind::Version ||
                            (number / traffic_.printEvery) % traffic_.noReplyToEvery != 0;
      if (request.kind == Kind::Print) {
        request.messageId = fmt::format("job-{}", number);
        const auto print = number / traffic_.printEvery;
        // With the defaults this picks prints 1, 6, 11 (numbers 4, 24, 44), never one of those
        // without a reply-to.
        if (traffic_.retryEvery > 0 && print % traffic_.retryEvery == 1) {
          Request retry = request;
          retry.id = request.id + "-retry";
          retry.retryOf = request.id;
          retries.emplace_back(Clock::now() + traffic_.retryAfter, std::move(retry));
        }
      }
    }
    request.sent = Clock::now();
    const std::string queue =
        request.kind == Kind::Print ? traffic_.printerQueue : traffic_.boxQueue;

    // Copied out because the move below empties `request`, while the id is still needed to record
    // the confirm.
    const std::string id = request.id, body = request.body, messageId = request.messageId;
    const bool withReplyTo = request.withReplyTo;
    // Entered before publishing: the reply can reach the consumer's thread before the confirm
    // arrives here, and its id must be known by then.
    ledger_.Sent(std::move(request));

    amqp_basic_properties_t props{};
    // Only properties whose flag is set are sent, so each optional field below sets its flag as
    // well.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG |
                   AMQP_BASIC_CORRELATION_ID_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 2;  // persistent: kept across a broker restart
    props.correlation_id = broker::AmqpBytes(id);
    if (!messageId.empty()) {
      props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
      props.message_id = broker::AmqpBytes(messageId);
    }
    if (withReplyTo) {
      props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
      props.reply_to = broker::AmqpBytes(traffic_.replyQueue);
    }
    // The empty exchange name is the default exchange, which routes by queue name. Success means
    // only that the bytes were written; the broker's acceptance is the confirm awaited below.
    if (amqp_basic_publish(state, 1, amqp_empty_bytes, broker::AmqpBytes(queue), 0, 0, &props,
                           broker::AmqpBytes(body)) != AMQP_STATUS_OK) {
      ledger_.Confirmed(id, Confirm::Lost);
      drop();
      continue;
    }
    ++tag;
    // One request in flight at a time: the next ack or nack is for it. A broker in a resource
    // alarm reads nothing from this connection until the alarm ends, and then confirms: while it
    // says the connection is blocked, the wait is bounded only by kBlockedLimit.
    Confirm outcome = Confirm::Lost;
    // `blocked` follows the connection's present state, while `heldBack` stays true for this
    // request even after the broker unblocks.
    bool heldBack = blocked;
    auto deadline = Clock::now() + (blocked ? kBlockedLimit : 5s);
    while (Clock::now() < deadline) {
      amqp_frame_t frame;
      // Waits in slices of 200 ms, so the deadline is checked even when no frame comes.
      timeval tv{0, 200000};
      const int got = amqp_simple_wait_frame_noblock(state, &frame, &tv);
      if (got == AMQP_STATUS_TIMEOUT) continue;
      if (got != AMQP_STATUS_OK || closes(frame)) break;
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      if (frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD) {
        blocked = heldBack = true;
        ++blockedTimes_;
        deadline = Clock::now() + kBlockedLimit;
      } else if (frame.payload.method.id == AMQP_CONNECTION_UNBLOCKED_METHOD) {
        blocked = false;
        // The ordinary 5 s start anew from the unblocking, since only now can the broker read the
        // request.
        deadline = Clock::now() + 5s;
      } else if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        const auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        if (ack->delivery_tag >= tag) {
          outcome = Confirm::Acked;
          break;
        }
      } else if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
        break;
      }
    }
    ledger_.Confirmed(id, outcome, heldBack);
    // Without an ack the connection goes too: a late confirm then cannot be taken for the next
    // request's. The lost request itself is not published again.
    if (outcome != Confirm::Acked) drop();
    // Decoded methods live in these buffers, so they are released only after the wait loop is done
    // with its frames.
    if (state != nullptr) amqp_maybe_release_buffers(state);
  }
  if (state != nullptr) {
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    drop();
  }
}

ReplyConsumer::ReplyConsumer(std::string url, std::string queue, Ledger& ledger)
    : url_(std::move(url)), queue_(std::move(queue)), ledger_(ledger), thread_([this] { run(); }) {
  // The wait's result is not kept; callers ask Ready() whether the queue was declared in time.
  Eventually([this] { return ready_.load(); }, 30s);
}

void ReplyConsumer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ReplyConsumer::run() {
  pthread_setname_np(pthread_self(), "soak-replies");
  amqp_connection_state_t state = nullptr;
  auto drop = [&] {
    if (state != nullptr) amqp_destroy_connection(state);
    state = nullptr;
  };
  while (!stop_) {
    if (state == nullptr) {
      state = dial(url_);
      if (state != nullptr) {
        amqp_table_entry_t type{};
        type.key = amqp_cstring_bytes("x-queue-type");
        type.value.kind = AMQP_FIELD_KIND_UTF8;
        type.value.value.bytes = amqp_cstring_bytes("quorum");
        const amqp_table_t arguments{1, &type};
        // Declared durable on every dial; repeating it with the same arguments leaves an existing
        // queue and its replies as they are.
        amqp_queue_declare(state, 1, broker::AmqpBytes(queue_), 0, 1, 0, 0, arguments);
        bool ok = rpcOk(state);
        if (ok) {
          // Set before consuming, as the limit applies to consumers started afterwards: at most
          // 100 replies are out unacknowledged.
          amqp_basic_qos(state, 1, 0, 100, 0);
          ok = rpcOk(state);
        }
        if (ok) {
          amqp_basic_consume(state, 1, broker::AmqpBytes(queue_), amqp_empty_bytes, 0, 0, 0,
                             amqp_empty_table);
          ok = rpcOk(state);
        }
        if (!ok) drop();
      }
      if (state == nullptr) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      ++dials_;
      // Never reset: it tells that the queue has been declared once, not that a connection is up
      // now.
      ready_ = true;
    }
    amqp_maybe_release_buffers(state);
    amqp_envelope_t envelope;
    timeval tv{0, 100000};
    const auto got = amqp_consume_message(state, &envelope, &tv, 0);
    if (got.reply_type == AMQP_RESPONSE_NORMAL) {
      Reply reply{broker::BytesText(envelope.message.body), envelope.redelivered != 0,
                  Clock::now()};
      const auto& props = envelope.message.properties;
      if ((props._flags & AMQP_BASIC_HEADERS_FLAG) != 0) {
        for (int i = 0; i < props.headers.num_entries; ++i) {
          const amqp_table_entry_t& entry = props.headers.entries[i];
          if (broker::BytesText(entry.key) == kOutcomeHeader &&
              entry.value.kind == AMQP_FIELD_KIND_UTF8) {
            reply.outcome = broker::BytesText(entry.value.value.bytes);
          }
        }
      }
      const std::string id = (props._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0
                                 ? broker::BytesText(props.correlation_id)
                                 : std::string();
      // Recorded before the ack: if the connection breaks in between, the broker delivers the
      // reply again, so it may be recorded twice but is not lost.
      ledger_.Replied(id, std::move(reply));
      const int acked = amqp_basic_ack(state, 1, envelope.delivery_tag, 0);
      amqp_destroy_envelope(&envelope);
      if (acked != AMQP_STATUS_OK) drop();
      continue;
    }
    if (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        got.library_error == AMQP_STATUS_TIMEOUT) {
      continue;
    }
    // A frame other than a delivery is waiting and has to be read here, or the next consume call
    // would stop at it again. It is already at hand, hence the zero timeout; unless it closes
    // something, consuming goes on.
    if (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        got.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;
      timeval none{0, 0};
      const int read = amqp_simple_wait_frame_noblock(state, &frame, &none);
      if (read == AMQP_STATUS_OK && !closes(frame)) continue;
    }
    drop();
  }
  if (state != nullptr) {
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    drop();
  }
}

}  // namespace quorvel::test::soak
