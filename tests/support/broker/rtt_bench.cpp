// Round trips of sequential "echo" requests: a bare single-threaded rabbitmq-c echo server
// against a command server of the broker link with a trivial handler, in the same run.
//   broker_rtt [requests] [rounds]      (broker from $QUORVEL_TEST_BROKER_ENV)
//   broker_rtt --url AMQP_URL [requests] [rounds]
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.hpp"
#include "support/broker/test_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

amqp_bytes_t bytesOf(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

bool ok(amqp_connection_state_t state, const char* what) {
  const auto reply = amqp_get_rpc_reply(state);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "bare server: %s failed\n", what);
  return false;
}

// The reference: one thread, one connection, consume - publish reply - ack.
class BareEchoServer {
 public:
  BareEchoServer(const std::string& url, const std::string& queue) {
    thread_ = std::thread([this, url, queue] { run(url, queue); });
    while (!ready_.load() && !failed_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~BareEchoServer() {
    stop_ = true;
    thread_.join();
  }
  bool Ready() const { return ready_.load(); }

 private:
  void run(std::string url, const std::string& queue) {
    pthread_setname_np(pthread_self(), "bare-echo");
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return fail();
    amqp_connection_state_t state = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state);
    if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) return fail();
    const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
    if (amqp_login(state, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, info.user,
                   info.password)
            .reply_type != AMQP_RESPONSE_NORMAL) {
      return fail();
    }
    amqp_channel_open(state, 1);
    if (!ok(state, "channel.open")) return fail();
    amqp_queue_declare(state, 1, bytesOf(queue), 0, 0, 0, 1, amqp_empty_table);
    if (!ok(state, "queue.declare")) return fail();
    amqp_basic_qos(state, 1, 0, 1, 0);
    amqp_basic_consume(state, 1, bytesOf(queue), amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
    if (!ok(state, "basic.consume")) return fail();
    ready_ = true;
    while (!stop_) {
      amqp_maybe_release_buffers(state);
      amqp_envelope_t envelope;
      timeval tv{0, 100000};
      const auto got = amqp_consume_message(state, &envelope, &tv, 0);
      if (got.reply_type != AMQP_RESPONSE_NORMAL) continue;
      amqp_basic_properties_t properties{};
      properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
      properties.content_type = amqp_cstring_bytes("text/plain");
      if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
        properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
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
  void fail() { failed_ = true; }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
};

struct Figures {
  double p50Ms = 0;
  double p99Ms = 0;
  double perSecond = 0;
};

bool measure(quorvel::test::RequestClient& client, const std::string& queue, int requests,
             Figures& figures) {
  for (int i = 0; i < 100; ++i) {  // warm-up
    if (!client.Call(queue, "echo", std::chrono::seconds(5))) return false;
  }
  std::vector<double> samples;
  samples.reserve(requests);
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto sent = Clock::now();
    auto reply = client.Call(queue, "echo", std::chrono::seconds(5));
    if (!reply || reply->body != "echo") return false;
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(samples.begin(), samples.end());
  figures.p50Ms = samples[samples.size() / 2];
  figures.p99Ms = samples[samples.size() * 99 / 100];
  figures.perSecond = requests / seconds;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string url;
  if (args.size() >= 2 && args[0] == "--url") {
    url = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else {
    auto facts = quorvel::test::BrokerFacts::Load();
    if (!facts) {
      std::fprintf(stderr, "%s\n", facts.error().Text().c_str());
      return 2;
    }
    url = facts->amqpUrl;
  }
  const int requests = args.size() > 0 ? std::atoi(args[0].c_str()) : 2000;
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;

  const std::string bareQueue = quorvel::test::UniqueName("rtt-bare");
  const std::string linkQueue = quorvel::test::UniqueName("rtt-link");
  BareEchoServer bare(url, bareQueue);
  if (!bare.Ready()) return 1;
  auto connection = quorvel::broker::Connection::Dial(url);
  if (!connection) {
    std::fprintf(stderr, "%s\n", connection.error().Text().c_str());
    return 1;
  }
  auto served = (*connection)->Serve(linkQueue, [](const std::string& request) {
    return quorvel::ActionResult{request, std::nullopt};
  });
  if (!served) return 1;
  auto client = quorvel::test::RequestClient::Connect(url);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }

  std::printf("%d sequential requests per round\n", requests);
  std::printf("%-6s %-22s %9s %9s %10s\n", "round", "server", "p50 ms", "p99 ms", "req/s");
  for (int round = 1; round <= rounds; ++round) {
    Figures bareFigures;
    Figures linkFigures;
    if (!measure(**client, bareQueue, requests, bareFigures)) return 1;
    if (!measure(**client, linkQueue, requests, linkFigures)) return 1;
    std::printf("%-6d %-22s %9.3f %9.3f %10.0f\n", round, "bare rabbitmq-c", bareFigures.p50Ms,
                bareFigures.p99Ms, bareFigures.perSecond);
    std::printf("%-6d %-22s %9.3f %9.3f %10.0f\n", round, "broker link Serve", linkFigures.p50Ms,
                linkFigures.p99Ms, linkFigures.perSecond);
  }
  connection->reset();
  return 0;
}
