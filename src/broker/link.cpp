#include "broker/link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/logger.hpp"

namespace quorvel::broker::detail {
Link::Link(Target target, DialOptions options, Session session)
    : target_(std::move(target)),
      options_(std::move(options)),
      session_(std::move(session)),
      redial_(options_.repairDelay, options_.redialCeiling) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  published_.status.connected = static_cast<bool>(session_);
}

Connection::Liveness Link::Health() const {
  std::lock_guard lock(publishedMutex_);
  const Clock::rep since = published_.busySince;
  return {.connected = published_.status.connected,
          .running = since != kEnded,
          .busySince =
              since < 0 ? std::nullopt : std::optional(Clock::time_point(Clock::duration(since)))};
}

void Link::beat(Clock::rep since) {
  std::lock_guard lock(publishedMutex_);
  published_.busySince = since;
}

Link::~Link() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string Link::lossText(int status) const {
  // What a technician can act on: the broker (or the way to it) went silent, not our socket.
  if (status == AMQP_STATUS_HEARTBEAT_TIMEOUT) {
    return fmt::format("heartbeat missed: nothing from the broker for {} s",
                       2 * options_.heartbeat.count());
  }
  if (status == AMQP_STATUS_CONNECTION_CLOSED) return "the broker closed the socket";
  return StatusText(status);
}

void Link::Start() {
  thread_ = Thread("amqp-link", [this](std::stop_token stop) { run(stop); });
  ownerId_ = thread_.Id();
}

void Link::Stop() {
  thread_.Stop();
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

// ---- the owner thread ----------------------------------------------------------------------

void Link::run(const std::stop_token& stop) {
  const std::stop_callback wakeOnStop(stop, [this] { wake(); });
  beat();
  while (runCommands(stop)) {
    runRepairs();
    pumpFrames();
    publishStatus();
    waitForWork();
  }
  stopping_ = true;
  if (session_) {
    numbers_.clear();
    CloseSession(std::move(session_));
  }
  dialer_.Join();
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
  beat(kEnded);
  publishStatus();
}

void Link::publishStatus() {
  LinkStatus now;
  now.connected = static_cast<bool>(session_);
  now.lastError = lastError_;
  now.blocked = blocked_;
  now.blockedReason = blockedReason_;
  for (const auto& [id, consumer] : consumers_) {
    now.consumers.push_back({consumer.args.queue, !consumer.tag.empty()});
  }
  std::lock_guard lock(publishedMutex_);
  published_.status = std::move(now);
}

LinkStatus Link::Observed() const {
  std::lock_guard lock(publishedMutex_);
  return published_.status;
}

bool Link::runCommands(const std::stop_token& stop) {
  std::deque<std::function<void()>> work;
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    // Read before the swap: whatever was handed over before the stop request still runs.
    stopping = stop.stop_requested();
    work.swap(commands_);
  }
  for (auto& item : work) {
    beat();
    item();
  }
  return !stopping;
}

void Link::waitForWork() {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (session_) {
    fds[1].fd = amqp_get_sockfd(session_.get());
    count = 2;
  }
  // Waiting for work is not being stuck: the thread answers the eventfd at once.
  beat(kIdle);
  const int ready = ::poll(fds, count, pollTimeoutMs());
  beat();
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
    // Repairs wait while the broker blocks the connection: they need its answers.
    for (const auto& [id, channel] : channels_) {
      if (channel.number == 0 && !blocked_) due = std::min(due, channel.reopenAt);
    }
    for (const auto& [id, consumer] : consumers_) {
      if (consumer.tag.empty() && !blocked_) due = std::min(due, consumer.retryAt);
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
    beat();
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      connectionLost(lossText(status));
      break;
    }
    handleFrame(frame);
    // What the frame held is copied out: give its memory back before the next one, so that a
    // large message costs one frame of memory, not its whole size.
    if (session_ && frame.channel != 0) {
      amqp_maybe_release_buffers_on_channel(session_.get(), frame.channel);
    }
  }
  if (session_) amqp_maybe_release_buffers(session_.get());
}

void Link::runRepairs() {
  const auto now = Clock::now();
  if (!session_) {
    if (!dialing_ && now >= reconnectAt_ && !stopping_) startDial();
    return;
  }
  if (blocked_) return;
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
  dialing_ = true;
  dialer_ = Thread("amqp-dial", [this](std::stop_token) {
    auto result = std::make_shared<Result<Session>>(OpenSession(target_, options_));
    post([this, result] { adopt(std::move(*result)); });
  });
}

void Link::adopt(Result<Session> session) {
  dialing_ = false;
  dialer_.Join();  // it has handed over its result and is ending
  if (stopping_) {
    if (session) CloseSession(std::move(*session));
    return;
  }
  if (!session) {
    lastError_ = session.error().Text();
    // Once per cause and outage: a broker refusing for an hour says so once (a refusal shows
    // as one of a few texts, by where the dial broke off), and anew when the cause changes.
    if (loggedDialErrors_.size() < kMaxLoggedDialErrors &&
        loggedDialErrors_.insert(lastError_).second) {
      logger::Printf("Message queue still unreachable: %s", lastError_);
    }
    reconnectAt_ = redialTime();
    return;
  }
  redial_.Connected();
  lastError_.clear();
  loggedDialErrors_.clear();
  logger::Print("Message queue connection back");
  session_ = std::move(*session);
  numbers_.clear();
  publishStatus();
}

Link::Clock::time_point Link::redialTime() {
  return Clock::now() +
         redial_.NextPause(std::uniform_real_distribution<double>(0.0, 1.0)(random_));
}

void Link::connectionLost(std::string why) {
  if (!why.empty()) lastError_ = std::move(why);
  // One loss counts once, however many calls notice it, and is logged once.
  if (session_) {
    reconnectAt_ = redialTime();
    logger::Printf("Message queue connection lost: %s",
                   lastError_.empty() ? std::string("the connection failed") : lastError_);
  }
  session_.reset();
  numbers_.clear();
  // A new connection starts unblocked. Held replies go with the old one: their requests come
  // again; held acks would name tags of the old channels.
  setBlocked(false, "");
  held_.clear();
  // Due by the time a new connection is in place: redials wait at least the repair delay.
  const auto when = repairTime();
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
  publishStatus();
}

void Link::channelLost(amqp_channel_t number) {
  const auto found = numbers_.find(number);
  if (found == numbers_.end()) return;
  const std::uint64_t id = found->second;
  numbers_.erase(found);
  if (session_) amqp_maybe_release_buffers_on_channel(session_.get(), number);
  repairChannelLater(id);
}

Status Link::abandonChannel(amqp_channel_t number) {
  const auto found = numbers_.find(number);
  const std::uint64_t id = found == numbers_.end() ? 0 : found->second;
  amqp_channel_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_cstring_bytes("closed");
  // A failed send loses the connection, and every channel with it.
  QUORVEL_TRY(
      checkSend(amqp_send_method(session_.get(), number, AMQP_CHANNEL_CLOSE_METHOD, &close)));
  numbers_[number] = 0;
  repairChannelLater(id);  // nothing when the channel is no longer wanted
  return {};
}

void Link::consumerLost(ConsumerState& consumer) {
  consumer.tag.clear();
  consumer.redeclare = true;
  consumer.retryAt = repairTime();
  // A queue taken as it was is gone: the next declaration makes it with our type.
  takenAsIs_.erase(consumer.args.queue);
}

void Link::consumersLost(const std::string& queue) {
  for (auto& [id, consumer] : consumers_) {
    if (consumer.args.queue == queue && !consumer.tag.empty()) consumerLost(consumer);
  }
}

void Link::repairChannelLater(std::uint64_t id) {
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

void Link::setBlocked(bool blocked, const std::string& reason) {
  if (blocked == blocked_) return;
  blocked_ = blocked;
  blockedReason_ = blocked ? reason : std::string();
  publishStatus();
  if (blocked) {
    logger::Printf("Message queue blocked the connection: %s", reason);
    return;
  }
  if (!session_) return;
  logger::Print("Message queue unblocked the connection");
  // What waited goes out in its order; a send that fails loses the connection (and the rest).
  std::deque<std::function<void()>> held;
  held.swap(held_);
  for (auto& work : held) {
    if (!session_) break;
    work();
  }
}

Status Link::checkSend(int status) {
  if (status == AMQP_STATUS_OK) return {};
  // A frame may have gone out in part: the connection cannot be trusted any more.
  std::string text = StatusText(status);
  connectionLost(text);
  return Fail(std::move(text), ErrorCode::Transport);
}

Result<void*> Link::roundTrip(amqp_channel_t number, amqp_method_number_t method, void* decoded,
                              amqp_method_number_t expected) {
  if (!session_) return Fail("connection is not open", ErrorCode::Closed);
  if (blocked_) return blockedError();
  QUORVEL_TRY(checkSend(amqp_send_method(session_.get(), number, method, decoded)));
  const auto deadline = Clock::now() + options_.callTimeout;
  for (;;) {
    if (!session_) return Fail("connection lost", ErrorCode::Transport);
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The answer may still come; nothing could tell it from a later one: start afresh.
      connectionLost("the broker gave no answer in time");
      return Fail("the broker gave no answer in time", ErrorCode::Timeout);
    }
    const auto slice = std::min<std::chrono::microseconds>(left, std::chrono::seconds(1));
    timeval wait{static_cast<time_t>(slice.count() / 1'000'000),
                 static_cast<suseconds_t>(slice.count() % 1'000'000)};
    amqp_frame_t frame;
    const int status = amqp_simple_wait_frame_noblock(session_.get(), &frame, &wait);
    beat();
    if (status == AMQP_STATUS_TIMEOUT) continue;
    if (status != AMQP_STATUS_OK) {
      connectionLost(lossText(status));
      return Fail(lossText(status), ErrorCode::Transport);
    }
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.channel == number) {
      const amqp_method_number_t id = frame.payload.method.id;
      if (id == expected) return frame.payload.method.decoded;
      if (id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_rpc_reply_t reply{};
        reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        reply.reply = frame.payload.method;
        return Fail(checkReply(reply, number).error());
      }
    }
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.channel == 0 &&
        frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_rpc_reply_t reply{};
      reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      reply.reply = frame.payload.method;
      return Fail(checkReply(reply, 0).error());
    }
    handleFrame(frame);
    if (session_ && frame.channel != 0 && frame.channel != number) {
      amqp_maybe_release_buffers_on_channel(session_.get(), frame.channel);
    }
    if (session_ && blocked_) {
      // The broker stopped reading before our method: its answer comes only after the alarm.
      // Waiting would hold this thread for the whole alarm, and giving up the connection would
      // drop the replies held for the unblock; the channel alone is given up.
      (void)abandonChannel(number);
      return blockedError();
    }
  }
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
    // Said as when the close comes between calls: the log line must not depend on the moment.
    const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    connectionLost("the broker closed the connection: " + BytesText(close->reply_text));
  } else {
    connectionLost(text);
  }
  return Fail(std::move(text), code);
}

}  // namespace quorvel::broker::detail
