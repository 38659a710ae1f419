/*
 * Serves echo requests from a worker thread that owns its connection outright. The constructor
 * starts run() and polls two atomics until the thread reports success or failure. run() connects,
 * declares the queue, registers a consumer, then receives, answers and acknowledges one message at
 * a time until the destructor sets stop_ and joins.
 */
#include "support/broker/bare_echo_server.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>

#include "broker/amqp.hpp"

namespace quorvel::test {
namespace {

// Reads the outcome of the latest synchronous call on this connection, so it has to follow that
// call before another one is made.
bool ok(amqp_connection_state_t state, const char* what) {
  const auto reply = amqp_get_rpc_reply(state);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "bare echo server: %s failed\n", what);
  return false;
}

}  // namespace

BareEchoServer::BareEchoServer(const std::string& url, const std::string& queue) {
  thread_ = std::thread([this, url, queue] { run(url, queue); });
  while (!ready_.load() && !failed_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

BareEchoServer::~BareEchoServer() {
  stop_ = true;
  thread_.join();
}

void BareEchoServer::run(const std::string& url, const std::string& queue) {
  pthread_setname_np(pthread_self(), "bare-echo");
  std::string parsed = url;  // amqp_parse_url writes into its argument
  // info will hold pointers into parsed, which therefore has to stay alive and unchanged until the
  // login is done.
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(parsed.data(), &info) != AMQP_STATUS_OK) {
    failed_ = true;
    return;
  }
  amqp_connection_state_t state = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  bool up = amqp_socket_open(socket, info.host, info.port) == AMQP_STATUS_OK &&
            amqp_login(state, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN,
                       info.user, info.password)
                    .reply_type == AMQP_RESPONSE_NORMAL;
  if (up) {
    amqp_channel_open(state, 1);
    up = ok(state, "channel.open");
  }
  if (up) {
    amqp_queue_declare(state, 1, broker::AmqpBytes(queue), 0, 0, 0, 1, amqp_empty_table);
    up = ok(state, "queue.declare");
  }
  if (up) {
    // With a prefetch of 1 the broker holds back the next request until the current one is
    // acknowledged.
    amqp_basic_qos(state, 1, 0, 1, 0);
    amqp_basic_consume(state, 1, broker::AmqpBytes(queue), amqp_empty_bytes, 0, 0, 1,
                       amqp_empty_table);
    up = ok(state, "basic.consume");
  }
  if (!up) {
    amqp_destroy_connection(state);
    failed_ = true;
    return;
  }
  ready_ = true;
  while (!stop_) {
    amqp_maybe_release_buffers(state);
    amqp_envelope_t envelope;
    // Waiting at most 100 ms bounds how long an idle server takes to notice stop_; a timeout goes
    // back to the loop condition.
    timeval tv{0, 100000};
    const auto got = amqp_consume_message(state, &envelope, &tv, 0);
    if (got.reply_type != AMQP_RESPONSE_NORMAL) continue;
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = amqp_cstring_bytes("text/plain");
    if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
      properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      // The id is borrowed from the envelope, not copied, so the envelope is destroyed after the
      // publish.
      properties.correlation_id = envelope.message.properties.correlation_id;
    }
    amqp_basic_publish(state, 1, amqp_empty_bytes, envelope.message.properties.reply_to, 0, 0,
                       &properties, envelope.message.body);
    amqp_basic_ack(state, 1, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
  }
  amqp_connection_close(state, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state);
}

}  // namespace quorvel::test
