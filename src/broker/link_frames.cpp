/*
 * Turns the frames read from the broker into deliveries, channel and consumer losses, and changes
 * of the blocked state. handleFrame passes methods to handleMethod, where basic.deliver starts a
 * Content on its channel; the header frame then sets the expected size, body frames add to it, and
 * finishContent hands the result to the sink of the matching consumer. The half-built message sits
 * in its ChannelState, so messages on different channels may interleave. The code touches
 * owner-thread state without a lock and must run on that thread.
 */
#include "broker/link.hpp"

#include <algorithm>

namespace quorvel::broker::detail {

// ---- frames ---------------------------------------------------------------------------------

void Link::handleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type == AMQP_FRAME_METHOD) {
    handleMethod(frame);
    return;
  }
  const auto found = numbers_.find(frame.channel);
  if (found == numbers_.end()) return;
  // An abandoned number maps to 0 while ids start at 1, so the lookup gives null and late header
  // and body frames are dropped.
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
      if ((properties->_flags & AMQP_BASIC_MESSAGE_ID_FLAG) != 0) {
        content.delivery.messageId = BytesText(properties->message_id);
      }
      if ((properties->_flags & AMQP_BASIC_TYPE_FLAG) != 0) {
        content.delivery.type = BytesText(properties->type);
      }
    }
    content.delivery.bodySize = content.expected;
    // A body of exactly kMaxRequestBody is kept, one byte more is not. The test comes before the
    // reserve, so an oversized announcement allocates nothing.
    content.drop = content.expected > kMaxRequestBody;
    if (!content.drop && !content.discard) content.delivery.body.reserve(content.expected);
  } else if (frame.frame_type == AMQP_FRAME_BODY) {
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    // Counted even when the bytes are dropped, or the end of the message would not be found.
    content.received += fragment.len;
    if (!content.drop && !content.discard) {
      content.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    }
  } else {
    // Must not reach the check below: before the header both counters are 0, which would finish
    // the message at once.
    return;
  }
  // With 10000 expected and fragments of 4096, 4096 and 1808, the third one finishes the message.
  // An empty body has no body frame and finishes on its header.
  if (content.received >= content.expected) finishContent(*channel);
}

void Link::handleMethod(const amqp_frame_t& frame) {
  const amqp_method_number_t id = frame.payload.method.id;
  if (frame.channel == 0) {
    if (id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(session_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      connectionLost("the broker closed the connection: " + BytesText(close->reply_text));
    }
    if (id == AMQP_CONNECTION_BLOCKED_METHOD) {
      const auto* blocked =
          static_cast<const amqp_connection_blocked_t*>(frame.payload.method.decoded);
      setBlocked(true, BytesText(blocked->reason));
    } else if (id == AMQP_CONNECTION_UNBLOCKED_METHOD) {
      setBlocked(false, "");
    }
    return;  // neither needs an answer
  }
  if (id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    // A failed send has already lost the whole connection, so the single channel is handled only
    // when the close-ok went out.
    if (checkSend(
            amqp_send_method(session_.get(), frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok))) {
      channelLost(frame.channel);
    }
    return;
  }
  const auto found = numbers_.find(frame.channel);
  if (found == numbers_.end()) return;  // left over from a channel we closed
  if (found->second == 0) {
    // A channel closed while the broker blocked us: its number is free once close-ok came.
    if (id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
      // Until this erase freeNumber skips the number, so no new channel can receive the old one's
      // late answer.
      numbers_.erase(found);
      amqp_maybe_release_buffers_on_channel(session_.get(), frame.channel);
    }
    return;
  }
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
      // Consumer tags are unique only within a channel, so both must match.
      if (consumer.channel != channel->id || consumer.tag != tag) continue;
      consumerLost(consumer);
    }
  }
}

void Link::finishContent(ChannelState& channel) {
  // Moved out and reset first: the channel is inactive again until the next basic.deliver.
  Content content = std::move(channel.content);
  channel.content = Content{};
  if (content.discard) return;
  // An oversized request still reaches the sink, with its full bodySize but an empty body.
  content.delivery.oversized = content.drop;
  for (auto& [cid, consumer] : consumers_) {
    if (consumer.channel != channel.id || consumer.tag != content.consumerTag) continue;
    Delivery delivery = std::move(content.delivery);
    delivery.channelId = channel.id;
    // Lets ackNow tell later whether the delivery tag still belongs to the current client channel.
    delivery.channelIncarnation = channel.incarnation;
    consumer.sink->Push(std::move(delivery));
    return;
  }
}

}  // namespace quorvel::broker::detail
