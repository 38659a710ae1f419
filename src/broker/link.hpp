#pragma once
// The owner of one AMQP connection. A rabbitmq-c connection must not be used from two threads,
// so one thread ("amqp-link") does all of its I/O: it sleeps in poll() on the socket and an
// eventfd, reads and dispatches frames, runs the work other threads hand it, and repairs the
// connection, its channels and its consumers `repairDelay` after each loss. Dialling again
// happens on a short-lived thread ("amqp-dial") so that callers get quick answers meanwhile.

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "broker/amqp.hpp"
#include "broker/broker.hpp"
#include "broker/delivery_queue.hpp"
#include "broker/redial.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"

namespace quorvel::broker::detail {

// basic.consume arguments. The link acknowledges each delivery itself (no auto-ack).
struct ConsumeArgs {
  std::string queue;
  std::string consumer;  // consumer tag
  bool exclusive = false;
};

// An AMQP header of a published message: a string (kind 'S') or a signed 64-bit integer ('l').
struct Header {
  std::string name;
  std::variant<std::string, std::int64_t> value;
};

struct Message {
  std::string routingKey;
  std::string contentType;
  std::string correlationId;
  std::string body;
  std::vector<Header> headers = {};  // none: no header table at all
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Clock = std::chrono::steady_clock;

  Link(Target target, DialOptions options, Session session);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Start();
  // Closes the connection (200) and ends the owner thread; later calls fail as not open.
  void Stop();

  // Run on the owner thread; the caller waits for the answer, at most `callTimeout`. While the
  // broker blocks the connection, calls that need its answer fail at once.
  [[nodiscard]] Result<std::uint64_t> OpenChannel();
  [[nodiscard]] Status CloseChannel(std::uint64_t channel);
  [[nodiscard]] Result<std::string> DeclareQueue(std::uint64_t channel, const std::string& name);
  [[nodiscard]] Result<std::uint32_t> InspectQueue(std::uint64_t channel, const std::string& name);
  [[nodiscard]] Status Qos(std::uint64_t channel, std::uint16_t prefetchCount);
  // Registers the consumer and makes the first attempt before returning.
  [[nodiscard]] Status Consume(std::uint64_t channel, const ConsumeArgs& args,
                               std::shared_ptr<DeliveryQueue> sink);

  // Queued for the owner thread; the caller goes on at once.
  // Publishes the reply on the channel's current client channel (logging a failure), then
  // acknowledges the request on the channel it came on.
  void Reply(std::uint64_t channel, Message reply, const Delivery& request);

  const DialOptions& Options() const { return options_; }
  // For the watchdog (Connection::Health); any thread.
  Connection::Liveness Health() const;
  // A copy of what the owner thread published last.
  LinkStatus Observed() const;

 private:
  // A message being assembled from its method, header and body frames.
  struct Content {
    bool active = false;
    bool discard = false;  // basic.return: read and dropped
    std::string consumerTag;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    bool drop = false;  // over kMaxRequestBody: counted, not kept
    Delivery delivery;
  };

  struct ChannelState {
    std::uint64_t id = 0;
    amqp_channel_t number = 0;  // 0 while no client channel is open
    std::uint64_t incarnation = 0;
    Clock::time_point reopenAt{};
    std::optional<std::uint16_t> prefetch;
    std::set<std::string> declared;
    Content content;
  };

  struct ConsumerState {
    std::uint64_t channel = 0;
    ConsumeArgs args;
    std::shared_ptr<DeliveryQueue> sink;
    std::string tag;  // confirmed by the broker; empty while not consuming
    bool redeclare = false;
    Clock::time_point retryAt{};
  };

  // `undo` cleans up after work whose caller stopped waiting (it timed out) once it ran anyway.
  template <typename T>
  T call(std::function<T()> work, T whenStopped, std::function<void(T&)> undo = {});
  // The error for a call that needs the broker's answer while it blocks the connection.
  Status refuseWhileBlocked() const;
  static tl::unexpected<Error> blockedError();
  bool post(std::function<void()> work);
  void wake();

  void run(const std::stop_token& stop);
  bool runCommands(const std::stop_token& stop);
  void runRepairs();
  void pumpFrames();
  void waitForWork();
  int pollTimeoutMs() const;

  void handleFrame(const amqp_frame_t& frame);
  void handleMethod(const amqp_frame_t& frame);
  void finishContent(ChannelState& channel);

  Status openClientChannel(ChannelState& channel);
  Status consumeNow(ConsumerState& consumer);
  Result<std::string> declareNow(ChannelState& channel, const std::string& name);
  // The passive declare of a queue taken as it is.
  Result<std::string> declareAsIs(ChannelState& channel, const std::string& name);
  Status publishNow(std::uint64_t channel, const Message& message);
  void ackNow(std::uint64_t channel, std::uint64_t incarnation, std::uint64_t deliveryTag);
  Status closeNow(std::uint64_t channel);

  // Error classes: a failed send or library error loses the connection; a server channel.close
  // loses that channel; a server connection.close loses the connection. Each is answered as
  // AMQP asks (close-ok) and scheduled for repair.
  Status checkReply(const amqp_rpc_reply_t& reply, amqp_channel_t number);
  // One AMQP round trip on `number`: sends the method and waits (at most `callTimeout`) for
  // `expected`, handling every other frame as it arrives (rabbitmq-c's own round trips keep
  // them, a whole large message at a time). Gives the decoded answer, valid until the
  // channel's buffers are released.
  Result<void*> roundTrip(amqp_channel_t number, amqp_method_number_t method, void* decoded,
                          amqp_method_number_t expected);
  Status checkSend(int status);
  void channelLost(amqp_channel_t number);
  // Gives up a channel whose answer the broker holds back (it blocked the connection): sends
  // channel.close without waiting and keeps the number taken until close-ok, so that the late
  // answer is dropped; a channel still wanted is reopened later. Fails when the send lost the
  // connection.
  Status abandonChannel(amqp_channel_t number);
  void repairChannelLater(std::uint64_t id);
  // The broker no longer has the consumer (it cancelled it): declared again and registered
  // again after the repair delay.
  void consumerLost(ConsumerState& consumer);
  // The broker says `queue` does not exist: no consumer of ours can be on it, whether or not
  // the broker said so (a cluster that loses a queue may send no cancel).
  void consumersLost(const std::string& queue);
  // `why` (when given) is kept as the link's last error for the status snapshot.
  // Logs the loss once, with its cause.
  void connectionLost(std::string why = {});
  // The cause of a loss the library reported as `status`, as the log and the snapshot say it.
  std::string lossText(int status) const;
  // Copies the owner thread's view into `published_` for other threads; called at every turn and
  // at once when the connection comes, goes, or is blocked or unblocked.
  void publishStatus();
  // The owner thread came back from a call (or is about to wait for work: kIdle).
  void beat(Clock::rep since = Clock::now().time_since_epoch().count());
  void startDial();
  void setBlocked(bool blocked, const std::string& reason);
  // Runs `work` (a publish, an ack) now, or after the broker unblocks the connection.
  void sendOrHold(std::function<void()> work);
  void adopt(Result<Session> session);

  Result<ChannelState*> openChannel(std::uint64_t id);
  ChannelState* findChannel(std::uint64_t id);
  amqp_channel_t freeNumber() const;
  Clock::time_point repairTime() const { return Clock::now() + options_.repairDelay; }
  Clock::time_point redialTime();

  const Target target_;
  const DialOptions options_;
  // Queues that exist with other arguments than ours (the broker's reason for each): served as
  // they are, declared passively from then on. Owner thread only.
  std::map<std::string, std::string> takenAsIs_;

  // Shared with other threads, under mutex_.
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool accepting_ = true;
  int wakeFd_ = -1;  // (the descriptor itself: any thread writes it to wake the owner thread)

  // What other threads see of the owner thread: written by it alone, read by callers (blocked),
  // the watchdog (connected, busy) and the status snapshot (all).
  static constexpr Clock::rep kIdle = -1;
  static constexpr Clock::rep kEnded = -2;
  struct Published {
    LinkStatus status;
    // When the thread last came back from a call (ticks of Clock); kIdle while it waits for
    // work, kEnded after its end.
    Clock::rep busySince = kIdle;
  };
  mutable std::mutex publishedMutex_;  // guards published_
  Published published_;

  Thread thread_;            // "amqp-link", the owner thread; a stop request ends it
  std::thread::id ownerId_;  // set by Start, before any other thread has the link

  // Owner thread only.
  Session session_;
  bool stopping_ = false;
  bool dialing_ = false;
  bool blocked_ = false;
  std::string blockedReason_;
  std::string lastError_;
  // The failed redials' errors logged since the loss (at most kMaxLoggedDialErrors).
  static constexpr std::size_t kMaxLoggedDialErrors = 8;
  std::set<std::string> loggedDialErrors_;
  std::deque<std::function<void()>> held_;  // replies and acks waiting for the unblock
  Thread dialer_;                           // "amqp-dial"
  Clock::time_point reconnectAt_{};
  RedialPlan redial_;
  // Seeded from the kernel's random source: boxes that start in the same second (a power cut)
  // still draw different pauses.
  std::mt19937_64 random_{std::random_device{}()};
  std::uint64_t nextId_ = 1;
  std::uint64_t nextIncarnation_ = 1;
  std::map<std::uint64_t, ChannelState> channels_;
  std::map<amqp_channel_t, std::uint64_t> numbers_;
  std::map<std::uint64_t, ConsumerState> consumers_;
};

}  // namespace quorvel::broker::detail
