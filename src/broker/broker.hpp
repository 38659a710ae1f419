#pragma once
// The self-repairing broker link over rabbitmq-c and the command servers that run on it.
//
// One `Connection` per process. All AMQP I/O of a connection happens on one owner thread (named
// "amqp-link"); callers on other threads hand it work and wait for the answer. Each command server
// runs its handler on a delivery thread of its own ("serve-<queue>"), so a slow handler never
// stalls other queues or heartbeats.
//
// A broker short of memory or disk blocks the connections that publish (connection.blocked,
// announced as a client capability). While blocked, replies and acknowledgements wait in the
// link and go out once the broker unblocks; calls that need an answer from the broker fail at
// once with an error. No caller ever waits longer than `DialOptions::callTimeout`.
//
// Repairs happen without help and without log lines, each `DialOptions::repairDelay` (5 s) after
// the loss, with no limit on attempts: a lost connection is dialled again (after 5 to 10 s, at
// random, backing off to 30 to 60 s while the broker keeps refusing), a channel closed by the
// broker is reopened (with its prefetch limit set again), a lost or cancelled consumer is
// registered again (its queue declared again first when the wrapper channel declared it). A
// consumer whose queue the broker says does not exist (a look at the queue answered 404) counts
// as cancelled, whether or not the broker said so.
//
// Connection strings: `amqp://user:pass@host:port/vhost` or `amqps://...` (TLS, port 5671 by
// default). With amqps the broker's certificate chain and host name are verified against the
// system trust store; a private CA can be added with the query parameter `cacertfile`, e.g.
// `amqps://u:p@broker.example:5671/?cacertfile=/etc/quorvel/broker-ca.pem`. Other query
// parameters are ignored. Error texts from this module never hold the connection string or the
// password; use `RedactUrl` before logging a connection string anywhere.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/action.hpp"
#include "common/error.hpp"

namespace quorvel::broker {

namespace detail {
class Link;
}  // namespace detail

class Channel;

// The type of the queues the command servers declare. A classic queue lives on one node of a
// cluster. A quorum queue is replicated over the cluster's nodes and outlives a node; it does not
// keep an exclusive consumer exclusive, so it is declared with x-single-active-consumer: of the
// consumers of one queue only one gets deliveries at a time.
enum class QueueType { Classic, Quorum };

// "classic" or "quorum".
std::string_view QueueTypeName(QueueType type);
// The setting's text, in any letter case; empty gives the default, classic. Anything else is an
// error that names the accepted values.
[[nodiscard]] Result<QueueType> ParseQueueType(std::string_view text);

struct DialOptions {
  // Shown to broker operators as the connection's name, e.g. "quorvel 7f3c".
  std::string connectionName = "quorvel";
  // Pause before every channel reopen and repeated consume. A redial waits this long plus a
  // random part of up to as long again, and twice as long after each failed dial, up to
  // `redialCeiling` (detail::RedialPlan): a fleet that lost its broker comes back spread out.
  std::chrono::milliseconds repairDelay{5000};
  std::chrono::milliseconds redialCeiling{60000};
  std::chrono::seconds heartbeat{10};
  // Limit for one TCP (and TLS) connect; the login has rabbitmq-c's own limit.
  std::chrono::milliseconds connectTimeout{10000};
  // Where command servers keep the replies of the requests they handled (one file per queue,
  // "quorvel-replies-<digest of the queue name>"), so that a request delivered again after the
  // daemon ended is not run twice. Empty: kept in memory only, for the life of the server.
  std::filesystem::path replyMemoryDir;
  // What Serve and Channel::DeclareQueue declare. A queue that already exists with other
  // arguments (another type) is served as it is (see Serve).
  QueueType queueType = QueueType::Classic;
  // Limit for every call another thread makes into the link, and for each AMQP round trip on
  // the owner thread: a broker that does not answer in time costs the caller an error, and the
  // connection (dropped and dialled again) rather than a thread.
  std::chrono::milliseconds callTimeout{10000};
};

// What a command server's replies carry beside the body: nothing (the box queue, whose
// requests change nothing outside the process), or the outcome headers (a peripheral's queue).
enum class Replies { Bare, WithOutcome };

// The largest request body a command server takes. A receipt with a logo is a few MB; a larger
// request is answered with its handler's refusal, and its body is read and dropped frame by
// frame, never held.
inline constexpr std::uint64_t kMaxRequestBody = 8u << 20;

// AMQP short strings (queue names, consumer tags, routing keys) hold at most 255 bytes. Longer
// names are refused before anything is sent: the broker would end the whole connection.
inline constexpr std::size_t kMaxShortString = 255;

// How the link stands, for the daemon's status snapshot. Never the connection string.
struct LinkStatus {
  bool connected = false;     // a connection to the broker is open
  std::string lastError;      // why the last connection ended or the last dial failed
  bool blocked = false;       // connection.blocked: the broker holds our publishes
  std::string blockedReason;  // as the broker gave it, e.g. "low on memory"
  struct Consumer {
    std::string queue;
    bool consuming = false;  // the broker confirmed the consumer and has not cancelled it
  };
  std::vector<Consumer> consumers;  // in the order they were registered
};

// The AMQP connection wrapper: made by Dial, kept for the life of the process.
class Connection {
 public:
  // Connects (heartbeat, locale "en_US", consumer cancel notification announced, connection
  // named) and starts the owner thread. The error names what failed, never the password.
  [[nodiscard]] static Result<std::shared_ptr<Connection>> Dial(const std::string& url,
                                                                const DialOptions& options = {});

  // Stops the owner thread and the servers (waits for running handlers). Production code never
  // drops its connection; tests do.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a new wrapper channel on the current connection.
  [[nodiscard]] Result<std::shared_ptr<broker::Channel>> Channel();

  // Runs a command server on `queue` with the handler `action`: opens a wrapper channel,
  // declares the queue (durable, of DialOptions::queueType), sets prefetch 1 and consumes
  // exclusively with the tag "consumer-<queue>". A queue that exists with another type (the
  // broker's 406 "inequivalent arg ...", e.g. a classic queue while quorum is asked for) is
  // served as it is, and logged once per queue: "Queue '<name>' exists with other arguments
  // (<the broker's reason>): serving it as it is". Returns once the first consume was attempted
  // (the server then lives on its own delivery thread for the life of the connection), or with the
  // error after logging "Failed to open a channel: ..." / "Failed to declare a queue: ..." /
  // "Failed to set QoS: ...". A queue that already has a live server in this process gets no second
  // one: the call returns at once with success. Safe to call from any thread. A request larger than
  // kMaxRequestBody is not handed to `action`: it is answered with `refusal` (what the
  // handler answers a request it cannot act on) and acknowledged. With Replies::WithOutcome
  // (a peripheral's queue) every reply carries the headers of action.hpp: the outcome the
  // handler gave, "not-done" for the refusal, "unknown" for a request found started before the
  // daemon ended without a reply, and the bytes where the handler gave them.
  [[nodiscard]] Status Serve(const std::string& queue, ActionFn action, std::string refusal = {},
                             Replies replies = Replies::Bare);

  // Ends service before the process exits: servers take no further request, a handler that is
  // running finishes, its reply and acknowledgement are sent (when the connection is up), then
  // the connection is closed (200). Takes as long as the running handlers take, which their own
  // time-outs bound; a caller that must not wait longer runs it on a thread of its own. Later
  // Serve calls fail.
  void Drain();

  // The link's owner thread as a watchdog sees it; cheap, from any thread.
  struct Liveness {
    bool connected = false;  // a connection to the broker is up now
    bool running = true;     // the owner thread has not ended (it ends with Drain)
    // Since when the owner thread has been inside one call (into the library, or one piece of
    // work between two of them) without coming back; none while it waits for work. Each call
    // it makes is bounded (callTimeout, the heartbeat), so a long stay means a stuck thread.
    std::optional<std::chrono::steady_clock::time_point> busySince;
  };
  Liveness Health() const;

  // A copy of how the link stood at the owner thread's last turn (at most a heartbeat old).
  // Never waits for the owner thread.
  LinkStatus Observe() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A wrapper channel: reopened by the link after the broker or a lost connection closed it,
// until Close is called.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Closes the wrapper for good (channel.close 200). A second call, or a call while the broker
  // had closed the channel, gives the not-open error (ErrorCode::Closed).
  [[nodiscard]] Status Close();
  bool IsClosed() const;

  // True when the queue exists and has at least one consumer. On an error logs
  // "Failed to inspect queue '<name>': <error>" and gives false (the broker closes the channel
  // when the queue does not exist).
  bool HasConsumer(const std::string& queueName);

  // queue.declare: durable, not exclusive, not auto-deleted, x-queue-type of
  // DialOptions::queueType (with x-single-active-consumer for a quorum queue); a queue that
  // exists with another type is taken as it is (passive declare, logged once). Gives the
  // queue name the broker confirmed. The wrapper remembers it and declares it again before it
  // renews a consumer of that queue.
  [[nodiscard]] Result<std::string> DeclareQueue(const std::string& name);

  // basic.qos with prefetch size 0, not global; applied again on every reopened channel.
  [[nodiscard]] Status Qos(std::uint16_t prefetchCount);

  std::uint64_t Id() const { return id_; }

 private:
  friend class Connection;
  Channel(std::shared_ptr<detail::Link> link, std::uint64_t id);

  std::shared_ptr<detail::Link> link_;
  std::uint64_t id_;
  std::atomic<std::int32_t> closed_{0};
};

// The connection string with its password replaced by "***"; safe for logs.
std::string RedactUrl(const std::string& url);

}  // namespace quorvel::broker
