#pragma once
// The private RabbitMQ of a test run (see README.md beside this file): its facts, rabbitmqctl
// on it, and a plain rabbitmq-c request/reply client to talk to servers under test.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace quorvel::test {

// What start-broker.sh wrote, read from the file named by $QUORVEL_TEST_BROKER_ENV.
struct BrokerFacts {
  std::string amqpUrl;      // amqp://quorvel:<password>@localhost:<port>
  std::string amqpsUrl;     // amqps://... on the TLS port (certificate for "localhost")
  std::string password;     // the broker user's password (for checks that it never leaks)
  std::string caFile;       // the CA that signed the broker's certificate
  std::string otherCaFile;  // a CA that signed nothing the broker shows
  std::string rabbitmqctl;  // rabbitmqctl wrapper with the broker's environment
  int rabbitmq = 3;         // RabbitMQ's major version: 3 (the system's 3.10) or 4 (4.0.5)

  [[nodiscard]] static Result<BrokerFacts> Load();
};

// The facts, loaded once; a test that needs the broker fails when they cannot be read.
const BrokerFacts& Broker();

// A name no other test (or test run) uses: "<prefix>-<random hex>".
std::string UniqueName(const std::string& prefix);

// rabbitmqctl on the private broker (about 0.6 s per call). Gives standard output.
[[nodiscard]] Result<std::string> RabbitmqCtl(const std::vector<std::string>& args);

// Closes, as an operator would (320 CONNECTION_FORCED), every connection whose client named
// itself `connectionName`. Gives how many were closed.
[[nodiscard]] Result<int> CloseConnectionsNamed(const std::string& connectionName);

// The broker's ids ("<node.1.2.3>") of the connections that named themselves `connectionName`;
// a new id after a repair tells a new connection from the old one.
[[nodiscard]] Result<std::vector<std::string>> ConnectionsNamed(const std::string& connectionName);

struct ConsumerInfo {
  std::string queue;
  std::string tag;
  bool ackRequired = false;
  int prefetchCount = 0;  // the consumer's limit (basic.qos, not global)
};
[[nodiscard]] Result<std::vector<ConsumerInfo>> ListConsumers(const std::string& queue);

// The broker's view of a queue (rabbitmqctl list_queues); NotFound when it does not exist.
struct QueueInfo {
  bool durable = false;
  std::string type;                  // "classic", "quorum", ...
  std::string exclusiveConsumerTag;  // empty when no consumer holds it exclusively
  int messagesReady = 0;
  int messagesUnacknowledged = 0;
  int consumers = 0;
};
[[nodiscard]] Result<QueueInfo> DescribeQueue(const std::string& queue);

// The queue's arguments as rabbitmqctl lists them, e.g.
// [{"x-queue-type","quorum"},{"x-single-active-consumer",true}]; NotFound when it does not exist.
[[nodiscard]] Result<std::string> QueueArguments(const std::string& queue);

// The number of threads of this process.
int ThreadCount();

struct QueueCounts {
  std::uint32_t messages = 0;  // ready, not delivered
  std::uint32_t consumers = 0;
};

// A request/reply client on rabbitmq-c, for one thread. Replies arrive on a private,
// server-named queue.
class RequestClient {
 public:
  [[nodiscard]] static Result<std::unique_ptr<RequestClient>> Connect(const std::string& url);
  ~RequestClient();
  RequestClient(const RequestClient&) = delete;
  RequestClient& operator=(const RequestClient&) = delete;

  struct Request {
    std::string queue;
    std::string body;
    std::optional<std::string> correlationId;  // none: the property is not sent
    bool withReplyTo = true;
    std::optional<std::string> messageId{};   // none: the property is not sent
    std::optional<std::string> expiration{};  // per-message TTL in ms, as text ("5000")
    std::optional<std::string> type{};        // the AMQP type property; none: not sent
  };
  struct Reply {
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    std::uint32_t propertyFlags = 0;  // amqp_basic_properties_t::_flags as received
    // The header table: strings and integers (of any width) as such; other kinds left out.
    std::map<std::string, std::variant<std::string, std::int64_t>> headers;
  };

  [[nodiscard]] Status Send(const Request& request);
  // The next reply on the reply queue.
  [[nodiscard]] Result<Reply> NextReply(std::chrono::milliseconds timeout);
  // Sends `body` with a fresh correlation id and waits for the reply carrying it.
  [[nodiscard]] Result<Reply> Call(const std::string& queue, const std::string& body,
                                   std::chrono::milliseconds timeout);

  // Passive declare: error (NotFound) when the queue does not exist.
  [[nodiscard]] Result<QueueCounts> Inspect(const std::string& queue);
  // Declares a classic queue with the given durability; for set-up conflicts.
  [[nodiscard]] Status Declare(const std::string& queue, bool durable);
  [[nodiscard]] Status Delete(const std::string& queue);

  // Takes `queue` with an exclusive consumer on a channel of its own (no message may arrive
  // while it is held), until ReleaseExclusive closes that channel.
  [[nodiscard]] Status HoldExclusive(const std::string& queue);
  [[nodiscard]] Status ReleaseExclusive();

  const std::string& ReplyQueue() const { return replyQueue_; }

 private:
  struct Impl;
  explicit RequestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string replyQueue_;
  std::uint64_t sequence_ = 0;
  std::uint16_t heldChannel_ = 0;
};

}  // namespace quorvel::test
