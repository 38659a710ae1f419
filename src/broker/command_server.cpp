#include "broker/command_server.hpp"

#include <pthread.h>

#include <exception>

#include "broker/link.hpp"
#include "common/logger.hpp"

namespace quorvel::broker::detail {

void ReplyMemory::Remember(const std::string& correlationId, const std::string& reply) {
  const auto [entry, added] = replies_.insert_or_assign(correlationId, reply);
  if (!added) return;
  order_.push_back(correlationId);
  if (order_.size() > capacity_) {
    replies_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> ReplyMemory::Find(const std::string& correlationId) const {
  const auto found = replies_.find(correlationId);
  if (found == replies_.end()) return std::nullopt;
  return found->second;
}

CommandServer::CommandServer(std::string queue, ActionFn action, std::shared_ptr<Channel> channel,
                             std::shared_ptr<DeliveryQueue> deliveries, std::string refusal)
    : queue_(std::move(queue)),
      action_(std::move(action)),
      refusal_(std::move(refusal)),
      channel_(std::move(channel)),
      deliveries_(std::move(deliveries)) {}

CommandServer::~CommandServer() {
  Stop();
}

void CommandServer::Start() {
  thread_ = std::thread([this] { run(); });
}

void CommandServer::Stop() {
  deliveries_->Close();
  if (thread_.joinable()) thread_.join();
}

void CommandServer::run() {
  const std::string name = ("serve-" + queue_).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  while (auto request = deliveries_->Pop())
    handle(*request);
}

void CommandServer::handle(const Delivery& request) {
  if (request.oversized) {
    logger::Printf("Refused a request of %llu bytes on %s: larger than %llu bytes",
                   static_cast<unsigned long long>(request.bodySize), queue_,
                   static_cast<unsigned long long>(kMaxRequestBody));
    Message message{request.replyTo, "text/plain", request.correlationId, refusal_};
    channel_->LinkRef()->Reply(channel_->Id(), std::move(message), request);
    return;
  }
  std::string reply;
  std::optional<std::string> remembered;
  if (request.redelivered && !request.correlationId.empty()) {
    remembered = memory_.Find(request.correlationId);
  }
  if (remembered) {
    reply = std::move(*remembered);
  } else {
    try {
      reply = action_(request.body).reply;
    } catch (const std::exception& error) {
      logger::Printf("%s: %s", "Command handler failed", error.what());
    } catch (...) {
      logger::Printf("%s: %s", "Command handler failed", "unknown exception");
    }
    if (!request.correlationId.empty()) memory_.Remember(request.correlationId, reply);
  }
  Message message{request.replyTo, "text/plain", request.correlationId, std::move(reply)};
  channel_->LinkRef()->Reply(channel_->Id(), std::move(message), request);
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
