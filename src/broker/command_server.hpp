#pragma once
// A command server: one delivery thread that takes requests from its consumer, runs the handler
// and hands the reply to the link. At most one live server per queue name in the process.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "broker/broker.hpp"
#include "broker/delivery_queue.hpp"
#include "common/action.hpp"

namespace quorvel::broker::detail {

// The replies of the last answered requests by correlation id. A request the broker delivers
// again (after a lost connection) that was answered already gets the same reply without running
// its handler a second time.
class ReplyMemory {
 public:
  explicit ReplyMemory(std::size_t capacity = 256) : capacity_(capacity) {}
  void Remember(const std::string& correlationId, const std::string& reply);
  std::optional<std::string> Find(const std::string& correlationId) const;

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::string> replies_;
};

class CommandServer {
 public:
  // `refusal` answers a request over kMaxRequestBody, which never reaches `action`.
  CommandServer(std::string queue, ActionFn action, std::shared_ptr<Channel> channel,
                std::shared_ptr<DeliveryQueue> deliveries, std::string refusal = {});
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  void Start();
  // Ends the delivery thread after the request in hand, if any.
  void Stop();

 private:
  void run();
  void handle(const Delivery& request);

  const std::string queue_;
  const ActionFn action_;
  const std::string refusal_;
  const std::shared_ptr<Channel> channel_;
  const std::shared_ptr<DeliveryQueue> deliveries_;
  ReplyMemory memory_;  // delivery thread only
  std::thread thread_;
};

// Queue names with a live server (or one being set up) in this process.
class ServerRegistry {
 public:
  static ServerRegistry& Instance();
  // True when the caller is to start the server; false when a live one exists. Waits while
  // another caller is setting one up for the same name.
  bool Claim(const std::string& queue);
  // The set-up finished: the server lives on, or the name is free again.
  void Settle(const std::string& queue, bool live);
  void Release(const std::string& queue) { Settle(queue, false); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, bool> live_;  // false: being set up
};

}  // namespace quorvel::broker::detail
