/*
 * Carries out channel, queue, consumer and publish work on the owner thread and offers it to other
 * threads. The entry points near the end pass a lambda through call, which posts it and waits for
 * the answer, while Reply posts its work and returns. Callers hold stable ids; the AMQP number
 * behind an id changes when the channel is reopened, so the work looks it up when it runs. A round
 * trip also handles other frames that arrive meanwhile, so state read before one may be out of
 * date after it.
 */
#include "broker/link.hpp"

#include <future>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "broker/queue_type.hpp"
#include "common/logger.hpp"

namespace quorvel::broker::detail {
namespace {

constexpr const char* kNotOpen = "channel is not open";

tl::unexpected<Error> notOpen() {
  return Fail(kNotOpen, ErrorCode::Closed);
}

// The broker ends the whole connection over a malformed short string: refuse it here.
Status fitsShortString(const std::string& text, const char* what) {
  // The limit counts bytes, not characters; a text of exactly kMaxShortString passes.
  if (text.size() <= kMaxShortString) return {};
  return Fail(fmt::format("{} of {} bytes is longer than the {} bytes AMQP allows", what,
                          text.size(), kMaxShortString),
              ErrorCode::InvalidArgument);
}

}  // namespace

// Runs `work` on the owner thread and waits for its answer, at most `callTimeout`;
// `whenStopped` once the link ended. Work whose caller gave up is skipped when it has not
// started yet, and undone when it finished too late.
template <typename T>
T Link::call(std::function<T()> work, T whenStopped, std::function<void(T&)> undo) {
  // The owner thread would wait for itself if it posted the work, so it runs it directly.
  if (std::this_thread::get_id() == ownerId_) return work();
  // Settles the race at the deadline: worker and caller both try to move the state away from
  // kWaiting, and one succeeds. If the worker wins, the caller gets the result; if the caller
  // wins, the work is skipped or undone.
  enum : int { kWaiting, kAnswered, kAbandoned };
  struct Pending {
    std::promise<T> promise;
    std::atomic<int> state{kWaiting};
  };
  // Shared, because a caller that timed out leaves while the queued work still needs the state.
  auto pending = std::make_shared<Pending>();
  auto answer = pending->promise.get_future();
  const bool posted = post([pending, work = std::move(work), undo = std::move(undo)] {
    if (pending->state.load() == kAbandoned) return;
    T result = work();
    int waiting = kWaiting;
    if (pending->state.compare_exchange_strong(waiting, kAnswered)) {
      pending->promise.set_value(std::move(result));
    } else if (undo) {
      undo(result);
    }
  });
  if (!posted) return whenStopped;
  if (answer.wait_for(options_.callTimeout) != std::future_status::ready) {
    int waiting = kWaiting;
    if (pending->state.compare_exchange_strong(waiting, kAbandoned)) {
      return Fail(
          fmt::format("the broker link gave no answer within {} ms", options_.callTimeout.count()),
          ErrorCode::Timeout);
    }
  }
  // Also reached when the work won the race at the deadline; set_value then follows at once, so
  // this wait is short. With a timeout of 5000 ms, work that ends at 5001 ms, just before the
  // caller gives up, still delivers its result.
  return answer.get();
}

// Usable from any thread: it reads the published copy under its mutex, since blocked_ belongs to
// the owner thread.
Status Link::refuseWhileBlocked() const {
  {
    std::lock_guard lock(publishedMutex_);
    if (!published_.status.blocked) return {};
  }
  return blockedError();
}

tl::unexpected<Error> Link::blockedError() {
  return Fail("the broker blocks the connection (resource alarm)", ErrorCode::Transport);
}

// ---- operations on the owner thread ---------------------------------------------------------

Link::ChannelState* Link::findChannel(std::uint64_t id) {
  const auto found = channels_.find(id);
  return found == channels_.end() ? nullptr : &found->second;
}

// A known id can have number 0 between a loss and the reopening, and that counts as not open too.
// The pointer refers to a map node: it survives changes to other channels but not the erase of
// this one.
Result<Link::ChannelState*> Link::openChannel(std::uint64_t id) {
  ChannelState* channel = findChannel(id);
  if (channel == nullptr || channel->number == 0 || !session_) return notOpen();
  return channel;
}

amqp_channel_t Link::freeNumber() const {
  // The lowest free number: rabbitmq-c keeps a memory pool per number ever used.
  const int max = session_ ? amqp_get_channel_max(session_.get()) : 0;
  // A negotiated maximum of 0 means no limit, which leaves the 16 bits of a channel number as the
  // bound.
  const int limit = max > 0 ? max : 65535;
  // Starts at 1 because channel 0 carries the connection's own methods. With 1, 2 and 4 taken the
  // result is 3. The counter is an int: a 16-bit one would wrap at 65535 and never end the loop.
  for (int number = 1; number <= limit; ++number) {
    if (numbers_.count(static_cast<amqp_channel_t>(number)) == 0) {
      return static_cast<amqp_channel_t>(number);
    }
  }
  return 0;
}

// Gives `channel` a fresh client channel under a new number and incarnation, while its id stays.
// It serves new channels, which are not in channels_ yet, as well as reopened ones.
Status Link::openClientChannel(ChannelState& channel) {
  if (!session_) return Fail("connection is not open", ErrorCode::Closed);
  const amqp_channel_t number = freeNumber();
  if (number == 0) return Fail("no free channel number", ErrorCode::Transport);
  amqp_channel_open_t open{};
  QUORVEL_TRY(roundTrip(number, AMQP_CHANNEL_OPEN_METHOD, &open, AMQP_CHANNEL_OPEN_OK_METHOD));
  numbers_[number] = channel.id;
  channel.number = number;
  // Each opening gets its own value, so acknowledgements for deliveries of the previous client
  // channel can be recognised and dropped.
  channel.incarnation = nextIncarnation_++;
  // A message cut off by the loss must not be continued with frames of the new channel.
  channel.content = Content{};
  if (channel.prefetch) {
    // A reopened channel starts without a prefetch limit: set it again before any consume.
    amqp_basic_qos_t qos{};
    qos.prefetch_count = *channel.prefetch;
    QUORVEL_TRY(roundTrip(number, AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD));
  }
  return {};
}

// Declares the queue durable with our type arguments and falls back to a passive declare when it
// exists with others. The fallback replaces the client channel, so callers must read
// channel.number again afterwards.
Result<std::string> Link::declareNow(ChannelState& channel, const std::string& name) {
  if (takenAsIs_.count(name) != 0) return declareAsIs(channel, name);
  const std::string_view type = QueueTypeName(options_.queueType);
  amqp_table_entry_t entries[2]{};
  entries[0].key = amqp_cstring_bytes("x-queue-type");
  entries[0].value.kind = AMQP_FIELD_KIND_UTF8;  // a long string
  // The cast is needed because amqp_bytes_t holds a non-const pointer; the library only reads the
  // text while it encodes the method.
  entries[0].value.value.bytes = amqp_bytes_t{type.size(), const_cast<char*>(type.data())};
  int count = 1;
  if (options_.queueType == QueueType::Quorum) {
    // A quorum queue lets several consumers in despite "exclusive": one gets deliveries.
    entries[1].key = amqp_cstring_bytes("x-single-active-consumer");
    entries[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    entries[1].value.value.boolean = 1;
    count = 2;
  }
  // For types other than quorum the count is 1, so the second, zeroed entry is not sent.
  const amqp_table_t arguments{count, entries};
  amqp_queue_declare_t declare{};
  declare.queue = AmqpBytes(name);
  declare.durable = 1;
  declare.arguments = arguments;
  auto answer =
      roundTrip(channel.number, AMQP_QUEUE_DECLARE_METHOD, &declare, AMQP_QUEUE_DECLARE_OK_METHOD);
  if (!answer) {
    auto reason = inequivalentArguments(answer.error().Text());
    // Without a reason the refusal had another cause, and the error goes to the caller as it is.
    if (!reason) return Fail(answer.error());
    // Requests may wait in it: the queue is served as it is rather than not at all.
    logger::Printf("Queue '%s' exists with other arguments (%s): serving it as it is", name,
                   *reason);
    // Later declarations of this name go passive at once, which spares another refusal and the
    // loss of a channel.
    takenAsIs_[name] = *reason;
    // The refusal closed the channel: open it again at once.
    QUORVEL_TRY(openClientChannel(channel));
    return declareAsIs(channel, name);
  }
  const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(*answer);
  std::string declared = BytesText(ok->queue);
  // The name from the broker's answer is recorded; consumeNow checks this set before it declares a
  // queue again.
  channel.declared.insert(declared);
  return declared;
}

Result<std::string> Link::declareAsIs(ChannelState& channel, const std::string& name) {
  amqp_queue_declare_t declare{};
  declare.queue = AmqpBytes(name);
  // A passive declare creates nothing and compares no arguments, so a queue that differs from ours
  // passes. A missing queue is a channel error, which makes the broker close the channel.
  declare.passive = 1;
  declare.durable = 1;
  auto answer =
      roundTrip(channel.number, AMQP_QUEUE_DECLARE_METHOD, &declare, AMQP_QUEUE_DECLARE_OK_METHOD);
  if (!answer) {
    // Deleted meanwhile: the next attempt declares it with our arguments.
    if (answer.error().Code() == ErrorCode::NotFound) takenAsIs_.erase(name);
    return Fail(answer.error());
  }
  const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(*answer);
  std::string declared = BytesText(ok->queue);
  channel.declared.insert(declared);
  return declared;
}

// Makes one attempt to register the consumer. On failure its tag and redeclare flag stay as they
// are, so the attempt can be repeated.
Status Link::consumeNow(ConsumerState& consumer) {
  QUORVEL_TRY_ASSIGN(auto channel, openChannel(consumer.channel));
  ChannelState& open = *channel;
  // Only a queue that was declared through this channel is declared again; others are consumed
  // from as they stand.
  if (consumer.redeclare && open.declared.count(consumer.args.queue) != 0) {
    QUORVEL_TRY(declareNow(open, consumer.args.queue));
  }
  // (read after the declaration, which may have had to reopen the channel)
  const amqp_channel_t number = open.number;
  // The braces leave no_ack at 0, so the broker waits for an acknowledgement of each delivery.
  amqp_basic_consume_t method{};
  method.queue = AmqpBytes(consumer.args.queue);
  method.consumer_tag = AmqpBytes(consumer.args.consumer);
  method.exclusive = consumer.args.exclusive;
  method.arguments = amqp_empty_table;
  QUORVEL_TRY_ASSIGN(auto answer, roundTrip(number, AMQP_BASIC_CONSUME_METHOD, &method,
                                            AMQP_BASIC_CONSUME_OK_METHOD));
  // A non-empty tag marks the consumer as registered. finishContent matches deliveries against it,
  // so it must be set before further frames are handled.
  consumer.tag = BytesText(static_cast<const amqp_basic_consume_ok_t*>(answer)->consumer_tag);
  consumer.redeclare = false;
  return {};
}

// Success means only that the message was handed to the socket: no confirm is awaited. The empty
// exchange is AMQP's default one, which routes by queue name, and without the mandatory flag the
// broker silently drops a message for a queue that does not exist.
Status Link::publishNow(std::uint64_t id, const Message& message) {
  QUORVEL_TRY_ASSIGN(auto channel, openChannel(id));
  amqp_basic_properties_t properties{};
  properties._flags = 0;
  if (!message.contentType.empty()) {
    // The broker sees only properties whose flag is set, so each field is set together with its
    // flag.
    properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = AmqpBytes(message.contentType);
  }
  if (!message.correlationId.empty()) {
    properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = AmqpBytes(message.correlationId);
  }
  // The entries point into `message`, which outlives the publish.
  std::vector<amqp_table_entry_t> entries;
  entries.reserve(message.headers.size());
  for (const Header& header : message.headers) {
    amqp_table_entry_t entry{};
    entry.key = AmqpBytes(header.name);
    if (const auto* text = std::get_if<std::string>(&header.value)) {
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = AmqpBytes(*text);
    } else {
      entry.value.kind = AMQP_FIELD_KIND_I64;
      entry.value.value.i64 = std::get<std::int64_t>(header.value);
    }
    entries.push_back(entry);
  }
  if (!entries.empty()) {
    properties._flags |= AMQP_BASIC_HEADERS_FLAG;
    properties.headers.num_entries = static_cast<int>(entries.size());
    // Taken after the last push_back, since growth of the vector could move the entries.
    properties.headers.entries = entries.data();
  }
  return checkSend(amqp_basic_publish(session_.get(), channel->number, amqp_empty_bytes,
                                      AmqpBytes(message.routingKey), 0, 0, &properties,
                                      AmqpBytes(message.body)));
}

// A delivery taken under incarnation 3 is not acknowledged once the channel was reopened as 4.
// Nothing is lost by that: the broker puts unacknowledged messages back in the queue when their
// channel ends.
void Link::ackNow(std::uint64_t id, std::uint64_t incarnation, std::uint64_t deliveryTag) {
  ChannelState* channel = findChannel(id);
  // A tag of an earlier client channel would earn a 406 that closes the current one.
  if (channel == nullptr || !session_ || channel->number == 0 ||
      channel->incarnation != incarnation) {
    return;
  }
  (void)checkSend(amqp_basic_ack(session_.get(), channel->number, deliveryTag, 0));
}

// Forgets the channel and its consumers here first, then closes it at the broker. The local part
// holds even when an error is returned.
Status Link::closeNow(std::uint64_t id) {
  const auto found = channels_.find(id);
  if (found == channels_.end()) return notOpen();
  // Copied now, because the erase destroys the entry.
  const amqp_channel_t number = found->second.number;
  // Done before the round trip, so deliveries that arrive during it find no channel and are
  // dropped.
  channels_.erase(found);
  // A consumer left behind would refer to an id that openChannel no longer finds.
  for (auto it = consumers_.begin(); it != consumers_.end();) {
    if (it->second.channel == id) {
      it->second.sink->Close();
      it = consumers_.erase(it);
    } else {
      ++it;
    }
  }
  if (!session_ || number == 0) return notOpen();
  // No round trip while the broker reads nothing: the channel is already forgotten here, so
  // giving it up only sends channel.close and keeps the number until close-ok.
  if (blocked_) return abandonChannel(number);
  amqp_channel_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_cstring_bytes("closed");
  Status status;
  if (auto closed =
          roundTrip(number, AMQP_CHANNEL_CLOSE_METHOD, &close, AMQP_CHANNEL_CLOSE_OK_METHOD);
      !closed) {
    status = Fail(closed.error());
  }
  if (status) {
    // Freed only after close-ok, because until then the broker may still send frames on this
    // number.
    numbers_.erase(number);
    amqp_maybe_release_buffers_on_channel(session_.get(), number);
  }
  // Frames of the closed channel still queued in the library go now, before the number can
  // be handed out again.
  pumpFrames();
  return status;
}

// ---- the entry points -----------------------------------------------------------------------

Result<std::uint64_t> Link::OpenChannel() {
  // A quick refusal without queueing. The work checks again on the owner thread, since the broker
  // may block the connection between the two.
  QUORVEL_TRY(refuseWhileBlocked());
  return call<Result<std::uint64_t>>(
      [this]() -> Result<std::uint64_t> {
        if (!session_) return Fail("connection is not open", ErrorCode::Closed);
        QUORVEL_TRY(refuseWhileBlocked());
        ChannelState channel;
        // Ids are not reused, unlike channel numbers, so an old id cannot reach a newer channel.
        // Consumers draw from the same counter.
        channel.id = nextId_++;
        QUORVEL_TRY(openClientChannel(channel));
        const std::uint64_t id = channel.id;
        // Stored only after the opening succeeded; a failed one leaves no entry to repair.
        channels_.emplace(id, std::move(channel));
        return id;
      },
      Fail("connection is closed", ErrorCode::Closed),
      [this](Result<std::uint64_t>& opened) {
        if (opened) (void)closeNow(*opened);  // nobody holds it: close it again
      });
}

Status Link::CloseChannel(std::uint64_t channel) {
  // No blocked check here, because closeNow can give up a channel without the broker's answer.
  // There is no undo either: a close that finishes late is still wanted.
  return call<Status>([this, channel] { return closeNow(channel); }, notOpen());
}

Result<std::string> Link::DeclareQueue(std::uint64_t channel, const std::string& name) {
  QUORVEL_TRY(fitsShortString(name, "queue name"));
  QUORVEL_TRY(refuseWhileBlocked());
  return call<Result<std::string>>(
      [this, channel, name]() -> Result<std::string> {
        QUORVEL_TRY(refuseWhileBlocked());
        QUORVEL_TRY_ASSIGN(auto open, openChannel(channel));
        return declareNow(*open, name);
      },
      notOpen());
}

// Gives the queue's consumer count through a passive declare, which does not create the queue.
Result<std::uint32_t> Link::InspectQueue(std::uint64_t channel, const std::string& name) {
  QUORVEL_TRY(fitsShortString(name, "queue name"));
  QUORVEL_TRY(refuseWhileBlocked());
  return call<Result<std::uint32_t>>(
      [this, channel, name]() -> Result<std::uint32_t> {
        QUORVEL_TRY(refuseWhileBlocked());
        QUORVEL_TRY_ASSIGN(auto open, openChannel(channel));
        const amqp_channel_t number = open->number;
        amqp_queue_declare_t declare{};
        declare.queue = AmqpBytes(name);
        declare.passive = 1;
        declare.durable = 1;
        declare.exclusive = 1;
        auto answer =
            roundTrip(number, AMQP_QUEUE_DECLARE_METHOD, &declare, AMQP_QUEUE_DECLARE_OK_METHOD);
        // Done before the error is returned, so that the consumers on the missing queue are
        // registered again later.
        if (!answer && answer.error().Code() == ErrorCode::NotFound) consumersLost(name);
        QUORVEL_TRY(answer);
        // The count is copied out here, as the decoded answer lives only until the channel's
        // buffers are released.
        return static_cast<const amqp_queue_declare_ok_t*>(*answer)->consumer_count;
      },
      notOpen());
}

Status Link::Qos(std::uint64_t channel, std::uint16_t prefetchCount) {
  QUORVEL_TRY(refuseWhileBlocked());
  return call<Status>(
      [this, channel, prefetchCount]() -> Status {
        QUORVEL_TRY(refuseWhileBlocked());
        QUORVEL_TRY_ASSIGN(auto open, openChannel(channel));
        const amqp_channel_t number = open->number;
        amqp_basic_qos_t qos{};
        qos.prefetch_count = prefetchCount;
        QUORVEL_TRY(roundTrip(number, AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD));
        // Looked up again after the round trip and remembered only once the broker accepted it;
        // openClientChannel restores the limit from here after a loss.
        if (ChannelState* state = findChannel(channel)) state->prefetch = prefetchCount;
        return {};
      },
      notOpen());
}

Status Link::Consume(std::uint64_t channel, const ConsumeArgs& args,
                     std::shared_ptr<DeliveryQueue> sink) {
  QUORVEL_TRY(fitsShortString(args.queue, "queue name"));
  QUORVEL_TRY(fitsShortString(args.consumer, "consumer tag"));
  // A caller that stopped waiting closes its channel, which ends this consumer too.
  return call<Status>(
      [this, channel, args, sink]() -> Status {
        // A known id is enough: while its client channel is down, the consumer is still registered
        // and waits for the repair.
        if (findChannel(channel) == nullptr) return notOpen();
        const std::uint64_t id = nextId_++;
        ConsumerState consumer;
        consumer.channel = channel;
        consumer.args = args;
        consumer.sink = sink;
        // Set before the first attempt, so the early return under a block already leaves a retry
        // time.
        consumer.retryAt = repairTime();
        auto& stored = consumers_.emplace(id, std::move(consumer)).first->second;
        // A failed attempt is repeated later; it is no error for the caller. While the broker
        // blocks the connection the attempt waits for the unblock.
        if (blocked_) return {};
        if (!consumeNow(stored)) {
          // Looked up again by id, because the attempt handles other frames. The new delay counts
          // from the end of the failed attempt: with a delay of 5 s and an attempt of 3 s, the
          // retry is due after 8 s, not 5.
          const auto again = consumers_.find(id);
          if (again != consumers_.end() && again->second.tag.empty()) {
            again->second.retryAt = repairTime();
          }
        }
        return {};
      },
      notOpen());
}

void Link::Reply(std::uint64_t channel, Message reply, const Delivery& request) {
  // The three request fields are copied, so the caller's Delivery need not outlive the call. The
  // lambda is mutable so that the reply can be moved on instead of copied.
  post([this, channel, reply = std::move(reply), requestChannel = request.channelId,
        incarnation = request.channelIncarnation, tag = request.deliveryTag]() mutable {
    sendOrHold([this, channel, reply = std::move(reply), requestChannel, incarnation, tag] {
      Status published = fitsShortString(reply.routingKey, "reply-to");
      if (published) published = publishNow(channel, reply);
      if (!published) {
        logger::Printf("%s: %s", "Failed to publish a message", published.error().Text());
      }
      // The ack comes after the publish: if the connection falls between them, the broker delivers
      // the request again instead of the reply being lost. A reply that is refused or fails on an
      // open channel is logged and the request still acknowledged, so it does not come back
      // forever.
      if (requestChannel != 0) ackNow(requestChannel, incarnation, tag);
    });
  });
}

void Link::sendOrHold(std::function<void()> work) {
  // RabbitMQ stops reading from a connection it blocks, so sends could fill the socket and stall
  // the owner thread. Held work keeps its order, and the incarnation is checked when it finally
  // runs.
  if (blocked_) {
    held_.push_back(std::move(work));
  } else {
    work();
  }
}

}  // namespace quorvel::broker::detail
