#include "broker/link.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "common/logger.hpp"

namespace quorvel::broker::detail {
namespace {

constexpr const char* kNotOpen = "channel is not open";

tl::unexpected<Error> notOpen() {
  return Fail(kNotOpen, ErrorCode::Closed);
}

amqp_bytes_t bytesOf(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

}  // namespace

Link::Link(Target target, DialOptions options, Session session)
    : target_(std::move(target)), options_(std::move(options)), session_(std::move(session)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Link::~Link() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Link::Start() {
  thread_ = std::thread([this] { run(); });
  ownerId_ = thread_.get_id();
}

void Link::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopAsked_ = true;
  }
  wake();
  if (thread_.joinable() && std::this_thread::get_id() != ownerId_) thread_.join();
}

void Link::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

bool Link::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    commands_.push_back(std::move(work));
  }
  wake();
  return true;
}

template <typename T>
T Link::call(std::function<T()> work, T whenStopped) {
  if (std::this_thread::get_id() == ownerId_) return work();
  std::promise<T> promise;
  auto answer = promise.get_future();
  if (!post([&] { promise.set_value(work()); })) return whenStopped;
  return answer.get();
}

// ---- the owner thread ----------------------------------------------------------------------

void Link::run() {
  pthread_setname_np(pthread_self(), "amqp-link");
  while (runCommands()) {
    runRepairs();
    pumpFrames();
    waitForWork();
  }
  stopping_ = true;
  if (session_) {
    numbers_.clear();
    CloseSession(std::move(session_));
  }
  if (dialer_.joinable()) dialer_.join();
  std::deque<std::function<void()>> last;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    last.swap(commands_);
  }
  // Whatever was asked meanwhile is answered (as not open): nobody is left waiting.
  for (auto& work : last)
    work();
  for (auto& [id, consumer] : consumers_)
    consumer.sink->Close();
  consumers_.clear();
  channels_.clear();
}

bool Link::runCommands() {
  std::deque<std::function<void()>> work;
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    work.swap(commands_);
    stop = stopAsked_;
  }
  for (auto& item : work)
    item();
  return !stop;
}

void Link::waitForWork() {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (session_) {
    fds[1].fd = amqp_get_sockfd(session_.get());
    count = 2;
  }
  const int ready = ::poll(fds, count, pollTimeoutMs());
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t value = 0;
    [[maybe_unused]] auto got = ::read(wakeFd_, &value, sizeof value);
  }
}

int Link::pollTimeoutMs() const {
  const auto now = Clock::now();
  auto due = Clock::time_point::max();
  if (!session_) {
    if (!dialing_) due = reconnectAt_;
  } else {
    // The library sends heartbeats only from inside its calls: come back at least this often.
    if (options_.heartbeat.count() > 0) {
      due = now + std::chrono::duration_cast<Clock::duration>(options_.heartbeat) / 2;
    }
    for (const auto& [id, channel] : channels_) {
      if (channel.number == 0) due = std::min(due, channel.reopenAt);
    }
    for (const auto& [id, consumer] : consumers_) {
      if (consumer.tag.empty()) due = std::min(due, consumer.retryAt);
    }
  }
  if (due == Clock::time_point::max()) return -1;
  if (due <= now) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::min<long long>(wait, 60'000));
}

void Link::pumpFrames() {
  while (session_) {
    amqp_frame_t frame;
    // A timeout instead of none lets the library notice a missed broker heartbeat.
    timeval tiny{0, 1};
    const int status = amqp_simple_wait_frame_noblock(session_.get(), &frame, &tiny);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      connectionLost();
      break;
    }
    handleFrame(frame);
  }
  if (session_) amqp_maybe_release_buffers(session_.get());
}

void Link::runRepairs() {
  const auto now = Clock::now();
  if (!session_) {
    if (!dialing_ && now >= reconnectAt_ && !stopping_) startDial();
    return;
  }
  for (auto& [id, channel] : channels_) {
    if (!session_) return;
    if (channel.number != 0 || now < channel.reopenAt) continue;
    if (!openClientChannel(channel) && channel.number == 0) channel.reopenAt = repairTime();
  }
  for (auto& [id, consumer] : consumers_) {
    if (!session_) return;
    if (!consumer.tag.empty() || now < consumer.retryAt) continue;
    if (!consumeNow(consumer)) consumer.retryAt = repairTime();
  }
}

void Link::startDial() {
  if (dialer_.joinable()) dialer_.join();
  dialing_ = true;
  dialer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "amqp-dial");
    auto result = std::make_shared<Result<Session>>(OpenSession(target_, options_));
    post([this, result] { adopt(std::move(*result)); });
  });
}

void Link::adopt(Result<Session> session) {
  dialing_ = false;
  if (dialer_.joinable()) dialer_.join();  // it has handed over its result and is ending
  if (stopping_) {
    if (session) CloseSession(std::move(*session));
    return;
  }
  if (!session) {
    reconnectAt_ = repairTime();
    return;
  }
  session_ = std::move(*session);
  numbers_.clear();
}

void Link::connectionLost() {
  session_.reset();
  numbers_.clear();
  const auto when = repairTime();
  reconnectAt_ = when;
  for (auto& [id, channel] : channels_) {
    channel.number = 0;
    channel.content = Content{};
    channel.reopenAt = when;
  }
  for (auto& [id, consumer] : consumers_) {
    consumer.tag.clear();
    consumer.redeclare = true;
    consumer.retryAt = when;
  }
}

void Link::channelLost(amqp_channel_t number) {
  const auto found = numbers_.find(number);
  if (found == numbers_.end()) return;
  const std::uint64_t id = found->second;
  numbers_.erase(found);
  if (session_) amqp_maybe_release_buffers_on_channel(session_.get(), number);
  ChannelState* channel = findChannel(id);
  if (channel == nullptr) return;
  const auto when = repairTime();
  channel->number = 0;
  channel->content = Content{};
  channel->reopenAt = when;
  for (auto& [cid, consumer] : consumers_) {
    if (consumer.channel != id) continue;
    consumer.tag.clear();
    consumer.redeclare = true;
    consumer.retryAt = when;
  }
}

Status Link::checkSend(int status) {
  if (status == AMQP_STATUS_OK) return {};
  // A frame may have gone out in part: the connection cannot be trusted any more.
  std::string text = StatusText(status);
  connectionLost();
  return Fail(std::move(text), ErrorCode::Transport);
}

Status Link::checkReply(const amqp_rpc_reply_t& reply, amqp_channel_t number) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
  std::string text = ReplyText(reply);
  ErrorCode code = ErrorCode::Transport;
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    if (close->reply_code == AMQP_NOT_FOUND) code = ErrorCode::NotFound;
    // The broker waits for close-ok; reopening the number without it ends the connection.
    amqp_channel_close_ok_t ok{};
    if (amqp_send_method(session_.get(), number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) !=
        AMQP_STATUS_OK) {
      connectionLost();
    } else {
      channelLost(number);
    }
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
             reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(session_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    connectionLost();
  } else {
    connectionLost();
  }
  return Fail(std::move(text), code);
}

// ---- frames ---------------------------------------------------------------------------------

void Link::handleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type == AMQP_FRAME_METHOD) {
    handleMethod(frame);
    return;
  }
  const auto found = numbers_.find(frame.channel);
  if (found == numbers_.end()) return;
  ChannelState* channel = findChannel(found->second);
  if (channel == nullptr || !channel->content.active) return;
  Content& content = channel->content;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    content.expected = frame.payload.properties.body_size;
    const auto* properties =
        static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    if (properties != nullptr) {
      if ((properties->_flags & AMQP_BASIC_REPLY_TO_FLAG) != 0) {
        content.delivery.replyTo = BytesText(properties->reply_to);
      }
      if ((properties->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0) {
        content.delivery.correlationId = BytesText(properties->correlation_id);
      }
    }
    content.delivery.body.reserve(std::min<std::uint64_t>(content.expected, 64u << 20));
  } else if (frame.frame_type == AMQP_FRAME_BODY) {
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    content.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
  } else {
    return;
  }
  if (content.delivery.body.size() >= content.expected) finishContent(*channel);
}

void Link::handleMethod(const amqp_frame_t& frame) {
  const amqp_method_number_t id = frame.payload.method.id;
  if (frame.channel == 0) {
    if (id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(session_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      connectionLost();
    }
    return;  // connection.blocked and .unblocked need no answer
  }
  if (id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    if (checkSend(
            amqp_send_method(session_.get(), frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok))) {
      channelLost(frame.channel);
    }
    return;
  }
  const auto found = numbers_.find(frame.channel);
  if (found == numbers_.end()) return;  // left over from a channel we closed
  ChannelState* channel = findChannel(found->second);
  if (channel == nullptr) return;
  if (id == AMQP_BASIC_DELIVER_METHOD) {
    const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
    channel->content = Content{};
    channel->content.active = true;
    channel->content.consumerTag = BytesText(deliver->consumer_tag);
    channel->content.delivery.deliveryTag = deliver->delivery_tag;
    channel->content.delivery.redelivered = deliver->redelivered != 0;
  } else if (id == AMQP_BASIC_RETURN_METHOD) {
    channel->content = Content{};
    channel->content.active = true;
    channel->content.discard = true;
  } else if (id == AMQP_BASIC_CANCEL_METHOD) {
    // The broker dropped the consumer (its queue was deleted): register it again later.
    const auto* cancel = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
    const std::string tag = BytesText(cancel->consumer_tag);
    for (auto& [cid, consumer] : consumers_) {
      if (consumer.channel != channel->id || consumer.tag != tag) continue;
      consumer.tag.clear();
      consumer.redeclare = true;
      consumer.retryAt = repairTime();
    }
  }
}

void Link::finishContent(ChannelState& channel) {
  Content content = std::move(channel.content);
  channel.content = Content{};
  if (content.discard) return;
  for (auto& [cid, consumer] : consumers_) {
    if (consumer.channel != channel.id || consumer.tag != content.consumerTag) continue;
    Delivery delivery = std::move(content.delivery);
    if (!consumer.args.autoAck) {
      delivery.link = weak_from_this();
      delivery.channelId = channel.id;
      delivery.channelIncarnation = channel.incarnation;
    }
    consumer.sink->Push(std::move(delivery));
    return;
  }
}

// ---- operations on the owner thread ---------------------------------------------------------

Link::ChannelState* Link::findChannel(std::uint64_t id) {
  const auto found = channels_.find(id);
  return found == channels_.end() ? nullptr : &found->second;
}

Result<Link::ChannelState*> Link::openChannel(std::uint64_t id) {
  ChannelState* channel = findChannel(id);
  if (channel == nullptr || channel->number == 0 || !session_) return notOpen();
  return channel;
}

amqp_channel_t Link::freeNumber() const {
  // The lowest free number: rabbitmq-c keeps a memory pool per number ever used.
  const int max = session_ ? amqp_get_channel_max(session_.get()) : 0;
  const int limit = max > 0 ? max : 65535;
  for (int number = 1; number <= limit; ++number) {
    if (numbers_.count(static_cast<amqp_channel_t>(number)) == 0) {
      return static_cast<amqp_channel_t>(number);
    }
  }
  return 0;
}

Status Link::openClientChannel(ChannelState& channel) {
  if (!session_) return Fail("connection is not open", ErrorCode::Closed);
  const amqp_channel_t number = freeNumber();
  if (number == 0) return Fail("no free channel number", ErrorCode::Transport);
  amqp_channel_open(session_.get(), number);
  QUORVEL_TRY(checkReply(amqp_get_rpc_reply(session_.get()), number));
  numbers_[number] = channel.id;
  channel.number = number;
  channel.incarnation = nextIncarnation_++;
  channel.content = Content{};
  if (channel.prefetch) {
    // A reopened channel starts without a prefetch limit: set it again before any consume.
    amqp_basic_qos(session_.get(), number, 0, *channel.prefetch, 0);
    QUORVEL_TRY(checkReply(amqp_get_rpc_reply(session_.get()), number));
  }
  return {};
}

Result<std::string> Link::declareNow(ChannelState& channel, const std::string& name) {
  amqp_table_entry_t type{};
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;  // a long string
  type.value.value.bytes = amqp_cstring_bytes("classic");
  const amqp_table_t arguments{1, &type};
  const amqp_channel_t number = channel.number;
  const amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(session_.get(), number, bytesOf(name), 0, 1, 0, 0, arguments);
  if (ok == nullptr) {
    QUORVEL_TRY(checkReply(amqp_get_rpc_reply(session_.get()), number));
    return Fail("queue.declare gave no answer", ErrorCode::Transport);
  }
  std::string declared = BytesText(ok->queue);
  channel.declared.insert(declared);
  return declared;
}

Status Link::consumeNow(ConsumerState& consumer) {
  auto channel = openChannel(consumer.channel);
  if (!channel) return Fail(channel.error());
  ChannelState& open = **channel;
  const amqp_channel_t number = open.number;
  if (consumer.redeclare && open.declared.count(consumer.args.queue) != 0) {
    QUORVEL_TRY(declareNow(open, consumer.args.queue));
  }
  std::vector<amqp_table_entry_t> entries;
  for (const auto& [key, value] : consumer.args.args) {
    amqp_table_entry_t entry{};
    entry.key = bytesOf(key);
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = bytesOf(value);
    entries.push_back(entry);
  }
  const amqp_table_t table{static_cast<int>(entries.size()), entries.data()};
  if (consumer.args.noWait) {
    amqp_basic_consume_t method{};
    method.queue = bytesOf(consumer.args.queue);
    method.consumer_tag = bytesOf(consumer.args.consumer);
    method.no_local = consumer.args.noLocal;
    method.no_ack = consumer.args.autoAck;
    method.exclusive = consumer.args.exclusive;
    method.nowait = 1;
    method.arguments = table;
    QUORVEL_TRY(
        checkSend(amqp_send_method(session_.get(), number, AMQP_BASIC_CONSUME_METHOD, &method)));
    consumer.tag = consumer.args.consumer;
  } else {
    const amqp_basic_consume_ok_t* ok = amqp_basic_consume(
        session_.get(), number, bytesOf(consumer.args.queue), bytesOf(consumer.args.consumer),
        consumer.args.noLocal, consumer.args.autoAck, consumer.args.exclusive, table);
    if (ok == nullptr) {
      QUORVEL_TRY(checkReply(amqp_get_rpc_reply(session_.get()), number));
      return Fail("basic.consume gave no answer", ErrorCode::Transport);
    }
    consumer.tag = BytesText(ok->consumer_tag);
  }
  consumer.redeclare = false;
  return {};
}

Status Link::publishNow(std::uint64_t id, const Message& message) {
  auto channel = openChannel(id);
  if (!channel) return Fail(channel.error());
  amqp_basic_properties_t properties{};
  properties._flags = 0;
  if (!message.contentType.empty()) {
    properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = bytesOf(message.contentType);
  }
  if (!message.correlationId.empty()) {
    properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = bytesOf(message.correlationId);
  }
  return checkSend(amqp_basic_publish(session_.get(), (*channel)->number, amqp_empty_bytes,
                                      bytesOf(message.routingKey), 0, 0, &properties,
                                      bytesOf(message.body)));
}

void Link::ackNow(std::uint64_t id, std::uint64_t incarnation, std::uint64_t deliveryTag) {
  ChannelState* channel = findChannel(id);
  // A tag of an earlier client channel would earn a 406 that closes the current one.
  if (channel == nullptr || !session_ || channel->number == 0 ||
      channel->incarnation != incarnation) {
    return;
  }
  (void)checkSend(amqp_basic_ack(session_.get(), channel->number, deliveryTag, 0));
}

Status Link::closeNow(std::uint64_t id) {
  const auto found = channels_.find(id);
  if (found == channels_.end()) return notOpen();
  const amqp_channel_t number = found->second.number;
  channels_.erase(found);
  for (auto it = consumers_.begin(); it != consumers_.end();) {
    if (it->second.channel == id) {
      it->second.sink->Close();
      it = consumers_.erase(it);
    } else {
      ++it;
    }
  }
  if (!session_ || number == 0) return notOpen();
  const amqp_rpc_reply_t reply = amqp_channel_close(session_.get(), number, AMQP_REPLY_SUCCESS);
  auto status = checkReply(reply, number);
  if (status) {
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
  return call<Result<std::uint64_t>>(
      [this]() -> Result<std::uint64_t> {
        if (!session_) return Fail("connection is not open", ErrorCode::Closed);
        ChannelState channel;
        channel.id = nextId_++;
        QUORVEL_TRY(openClientChannel(channel));
        const std::uint64_t id = channel.id;
        channels_.emplace(id, std::move(channel));
        return id;
      },
      Fail("connection is closed", ErrorCode::Closed));
}

Status Link::CloseChannel(std::uint64_t channel) {
  return call<Status>([this, channel] { return closeNow(channel); }, notOpen());
}

Result<std::string> Link::DeclareQueue(std::uint64_t channel, const std::string& name) {
  return call<Result<std::string>>(
      [&]() -> Result<std::string> {
        auto open = openChannel(channel);
        if (!open) return Fail(open.error());
        return declareNow(**open, name);
      },
      notOpen());
}

Result<std::uint32_t> Link::InspectQueue(std::uint64_t channel, const std::string& name) {
  return call<Result<std::uint32_t>>(
      [&]() -> Result<std::uint32_t> {
        auto open = openChannel(channel);
        if (!open) return Fail(open.error());
        const amqp_channel_t number = (*open)->number;
        const amqp_queue_declare_ok_t* ok =
            amqp_queue_declare(session_.get(), number, bytesOf(name), 1, 1, 1, 0, amqp_empty_table);
        if (ok == nullptr) {
          QUORVEL_TRY(checkReply(amqp_get_rpc_reply(session_.get()), number));
          return Fail("queue.declare gave no answer", ErrorCode::Transport);
        }
        return ok->consumer_count;
      },
      notOpen());
}

Status Link::Qos(std::uint64_t channel, std::uint16_t prefetchCount) {
  return call<Status>(
      [&]() -> Status {
        auto open = openChannel(channel);
        if (!open) return Fail(open.error());
        const amqp_channel_t number = (*open)->number;
        amqp_basic_qos(session_.get(), number, 0, prefetchCount, 0);
        QUORVEL_TRY(checkReply(amqp_get_rpc_reply(session_.get()), number));
        if (ChannelState* state = findChannel(channel)) state->prefetch = prefetchCount;
        return {};
      },
      notOpen());
}

Status Link::Consume(std::uint64_t channel, const ConsumeArgs& args,
                     std::shared_ptr<DeliveryQueue> sink) {
  return call<Status>(
      [&]() -> Status {
        if (findChannel(channel) == nullptr) return notOpen();
        const std::uint64_t id = nextId_++;
        ConsumerState consumer;
        consumer.channel = channel;
        consumer.args = args;
        consumer.sink = sink;
        auto& stored = consumers_.emplace(id, std::move(consumer)).first->second;
        // A failed attempt is repeated later; it is no error for the caller.
        if (!consumeNow(stored)) {
          const auto again = consumers_.find(id);
          if (again != consumers_.end() && again->second.tag.empty()) {
            again->second.retryAt = repairTime();
          }
        }
        return {};
      },
      notOpen());
}

Status Link::Publish(std::uint64_t channel, const Message& message) {
  return call<Status>([&] { return publishNow(channel, message); }, notOpen());
}

void Link::Reply(std::uint64_t channel, Message reply, const Delivery& request) {
  post([this, channel, reply = std::move(reply), requestChannel = request.channelId,
        incarnation = request.channelIncarnation, tag = request.deliveryTag] {
    const auto published = publishNow(channel, reply);
    if (!published) {
      logger::Printf("%s: %s", "Failed to publish a message", published.error().Text());
    }
    if (requestChannel != 0) ackNow(requestChannel, incarnation, tag);
  });
}

void Link::Ack(std::uint64_t channel, std::uint64_t incarnation, std::uint64_t deliveryTag) {
  post([this, channel, incarnation, deliveryTag] { ackNow(channel, incarnation, deliveryTag); });
}

}  // namespace quorvel::broker::detail
