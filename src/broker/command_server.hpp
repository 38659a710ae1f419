#pragma once
// A command server: one delivery thread that takes requests from its consumer, runs the handler
// and hands the reply to the link. At most one live server per queue name in the process. A
// redelivered request that the server (or an earlier run of the daemon) handled already is
// answered from its reply memory (reply_memory.hpp) instead.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "broker/broker.hpp"
#include "broker/delivery_queue.hpp"
#include "broker/reply_memory.hpp"
#include "common/action.hpp"
#include "common/thread.hpp"

namespace quorvel::broker::detail {

class Link;

// What a reply tells of its request beside the body (the headers of action.hpp).
struct Told {
  Outcome outcome = Outcome::Done;
  std::optional<std::uint64_t> bytes;
};

class CommandServer {
 public:
  // Replies go out through `link` on `channel`, which the server keeps open.
  // `memoryFile`: where the replies of handled requests are kept (empty: in memory only).
  // `refusal` answers a request over kMaxRequestBody, which never reaches `action`.
  // `replies`: whether each reply carries the outcome headers (broker.hpp).
  CommandServer(std::string queue, ActionFn action, std::shared_ptr<Link> link,
                std::shared_ptr<Channel> channel, std::shared_ptr<DeliveryQueue> deliveries,
                std::filesystem::path memoryFile = {}, std::string refusal = {},
                Replies replies = Replies::Bare);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  void Start();
  // Takes no further request; one in hand is finished.
  void StopTaking() { deliveries_->Close(); }
  // Ends the delivery thread after the request in hand, if any.
  void Stop();

 private:
  void run();
  void handle(const Delivery& request);
  // Publishes the reply, with the outcome headers on a queue that tells them, and acknowledges.
  void answer(const Delivery& request, std::string contentType, std::string body, const Told& told);
  // Logs the first of a run of failed memory writes.
  void note(const Status& kept);

  const std::string queue_;
  const ActionFn action_;
  const std::string refusal_;
  const Replies replies_;
  const std::shared_ptr<Link> link_;
  const std::shared_ptr<Channel> channel_;
  const std::shared_ptr<DeliveryQueue> deliveries_;
  ReplyMemory memory_;         // delivery thread only (after Start)
  bool memoryFailed_ = false;  // the last write of the memory failed (logged once)
  Thread thread_;              // "serve-<queue>"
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
