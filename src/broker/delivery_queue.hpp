#pragma once
// The hand-off from the link's owner thread to a consumer's reader. The owner never waits on a
// reader (a slow handler must not stall the connection); with prefetch 1 the queue holds at most
// one request per channel incarnation.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "broker/broker.hpp"

namespace quorvel::broker::detail {

// One request taken from a queue.
struct Delivery {
  std::string body;  // byte for byte
  std::string replyTo;
  std::string correlationId;
  std::string messageId;  // the AMQP message-id property: one id for a job and its retries
  std::string type;       // the AMQP type property: which command, where a queue has several
  std::uint64_t deliveryTag = 0;
  bool redelivered = false;
  // The body was larger than kMaxRequestBody: it was dropped and `body` is empty.
  bool oversized = false;
  std::uint64_t bodySize = 0;  // as the broker announced it
  // The channel the delivery came on (set by the link), where its acknowledgement goes. When
  // that channel has been closed or replaced meanwhile, nothing is sent: the broker delivers
  // the request again.
  std::uint64_t channelId = 0;
  std::uint64_t channelIncarnation = 0;
};

struct DeliveryQueue {
  void Push(Delivery delivery) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      items.push_back(std::move(delivery));
    }
    ready.notify_one();
  }

  void Close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }

  // Waits for the next delivery (at most `timeout` when given); nullopt once closed.
  std::optional<Delivery> Pop(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lock(mutex);
    const auto arrived = [&] { return closed || !items.empty(); };
    if (timeout) {
      ready.wait_for(lock, *timeout, arrived);
    } else {
      ready.wait(lock, arrived);
    }
    if (closed || items.empty()) return std::nullopt;
    Delivery delivery = std::move(items.front());
    items.pop_front();
    return delivery;
  }

  bool Closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Delivery> items;
  bool closed = false;
};

}  // namespace quorvel::broker::detail
