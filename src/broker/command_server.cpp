#include "broker/command_server.hpp"

#include <exception>

#include "broker/link.hpp"
#include "common/logger.hpp"

namespace quorvel::broker::detail {

CommandServer::CommandServer(std::string queue, ActionFn action, std::shared_ptr<Link> link,
                             std::shared_ptr<Channel> channel,
                             std::shared_ptr<DeliveryQueue> deliveries,
                             std::filesystem::path memoryFile, std::string refusal)
    : queue_(std::move(queue)),
      action_(std::move(action)),
      refusal_(std::move(refusal)),
      link_(std::move(link)),
      channel_(std::move(channel)),
      deliveries_(std::move(deliveries)),
      memory_(queue_, std::move(memoryFile)) {}

CommandServer::~CommandServer() {
  Stop();
}

void CommandServer::Start() {
  memory_.Load();
  thread_ = Thread("serve-" + queue_, [this](std::stop_token) { run(); });
}

void CommandServer::Stop() {
  deliveries_->Close();  // what ends run()
  thread_.Stop();
}

void CommandServer::run() {
  while (auto request = deliveries_->Pop())
    handle(*request);
}

void CommandServer::handle(const Delivery& request) {
  if (request.oversized) {
    logger::Printf("Refused a request of %llu bytes on %s: larger than %llu bytes",
                   static_cast<unsigned long long>(request.bodySize), queue_,
                   static_cast<unsigned long long>(kMaxRequestBody));
    Message message{request.replyTo, "text/plain", request.correlationId, refusal_};
    link_->Reply(channel_->Id(), std::move(message), request);
    return;
  }
  // Requests without a correlation id cannot be told apart by their requester either: they run.
  const bool remember = !request.correlationId.empty();
  std::string digest;
  std::optional<std::string> reply;
  if (remember) {
    digest = RequestDigest(request.correlationId, request.replyTo, request.body);
    if (request.redelivered) reply = memory_.Find(digest);
  }
  if (!reply) {
    reply.emplace();
    bool readOnly = false;
    try {
      ActionResult result = action_(request.body);
      *reply = std::move(result.reply);
      readOnly = result.readOnly;
    } catch (const std::exception& error) {
      logger::Printf("%s: %s", "Command handler failed", error.what());
    } catch (...) {
      logger::Printf("%s: %s", "Command handler failed", "unknown exception");
    }
    // Kept on disk before the acknowledgement can go: a delivery that comes again after any
    // end of the daemon finds it.
    if (remember && !readOnly) {
      const Status kept = memory_.Remember(digest, *reply);
      if (!kept && !memoryFailed_) {
        logger::Printf("%s: %s", "Failed to remember a handled request", kept.error().Text());
      }
      memoryFailed_ = !kept;
    }
  }
  Message message{request.replyTo, "text/plain", request.correlationId, std::move(*reply)};
  link_->Reply(channel_->Id(), std::move(message), request);
}

ServerRegistry& ServerRegistry::Instance() {
  static ServerRegistry registry;
  return registry;
}

bool ServerRegistry::Claim(const std::string& queue) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    const auto found = live_.find(queue);
    return found == live_.end() || found->second;
  });
  if (live_.count(queue) != 0) return false;
  live_.emplace(queue, false);
  return true;
}

void ServerRegistry::Settle(const std::string& queue, bool live) {
  {
    std::lock_guard lock(mutex_);
    if (live) {
      live_[queue] = true;
    } else {
      live_.erase(queue);
    }
  }
  changed_.notify_all();
}

}  // namespace quorvel::broker::detail
