#include <filesystem>
#include <mutex>
#include <vector>

#include "broker/amqp.hpp"
#include "broker/broker.hpp"
#include "broker/command_server.hpp"
#include "broker/link.hpp"
#include "broker/reply_memory.hpp"
#include "common/logger.hpp"

namespace quorvel::broker {

struct Connection::Impl {
  ~Impl() {
    // A request that finishes after this finds the link taking no more work, so it stays
    // unacknowledged and the broker delivers it again.
    link->Stop();
    std::lock_guard lock(mutex);
    for (auto& [queue, server] : servers) {
      server->Stop();
      detail::ServerRegistry::Instance().Release(queue);
    }
  }

  std::shared_ptr<detail::Link> link;
  std::filesystem::path replyMemoryDir;
  std::mutex mutex;  // guards what follows
  bool draining = false;
  std::vector<std::pair<std::string, std::unique_ptr<detail::CommandServer>>> servers;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

// A failed first dial goes back to the caller and is not retried here.
Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url,
                                                     const DialOptions& options) {
  QUORVEL_TRY_ASSIGN(auto target, ParseUrl(url));
  QUORVEL_TRY_ASSIGN(auto session, OpenSession(target, options));
  auto impl = std::make_unique<Impl>();
  impl->replyMemoryDir = options.replyMemoryDir;
  impl->link = std::make_shared<detail::Link>(std::move(target), options, std::move(session));
  impl->link->Start();
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Result<std::shared_ptr<broker::Channel>> Connection::Channel() {
  QUORVEL_TRY_ASSIGN(auto id, impl_->link->OpenChannel());
  return std::shared_ptr<broker::Channel>(new broker::Channel(impl_->link, id));
}

Status Connection::Serve(const std::string& queue, ActionFn action, std::string refusal,
                         Replies replies) {
  auto& registry = detail::ServerRegistry::Instance();
  if (!registry.Claim(queue)) return {};  // a live server has it already

  auto channel = Channel();
  if (!channel) {
    logger::Printf("%s: %s", "Failed to open a channel", channel.error().Text());
    registry.Release(queue);
    return Fail(channel.error());
  }
  const auto giveUp = [&](const char* what, const Error& error) {
    logger::Printf("%s: %s", what, error.Text());
    (void)(*channel)->Close();
    registry.Release(queue);
    return Fail(error);
  };
  auto declared = (*channel)->DeclareQueue(queue);
  if (!declared) return giveUp("Failed to declare a queue", declared.error());
  if (auto qos = (*channel)->Qos(1); !qos) return giveUp("Failed to set QoS", qos.error());

  auto deliveries = std::make_shared<detail::DeliveryQueue>();
  detail::ConsumeArgs args;
  args.queue = *declared;
  // The tag is only a label; cut to what AMQP carries so that a long (valid) queue name fits.
  args.consumer = ("consumer-" + *declared).substr(0, kMaxShortString);
  args.exclusive = true;
  if (auto consumed = impl_->link->Consume((*channel)->Id(), args, deliveries); !consumed) {
    registry.Release(queue);
    return Fail(consumed.error());
  }
  const std::filesystem::path memoryFile =
      impl_->replyMemoryDir.empty() ? std::filesystem::path()
                                    : detail::replyMemoryFile(impl_->replyMemoryDir, queue);
  auto server =
      std::make_unique<detail::CommandServer>(queue, std::move(action), impl_->link, *channel,
                                              deliveries, memoryFile, std::move(refusal), replies);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->draining)
      return giveUp("Failed to consume", Error("the connection is closing", ErrorCode::Closed));
    server->Start();
    impl_->servers.emplace_back(queue, std::move(server));
  }
  logger::Printf("Open queue: %s", queue);
  registry.Settle(queue, true);
  return {};
}

Connection::Liveness Connection::Health() const {
  return impl_->link->Health();
}

LinkStatus Connection::Observe() const {
  return impl_->link->Observed();
}

void Connection::Drain() {
  // Plain pointers stay valid because entries leave the list only with Impl; stopping outside the
  // lock keeps a slow handler from blocking Serve.
  std::vector<detail::CommandServer*> servers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->draining = true;
    for (auto& [queue, server] : impl_->servers)
      servers.push_back(server.get());
  }
  // No server takes another request while one of them finishes the request in hand.
  for (auto* server : servers)
    server->StopTaking();
  for (auto* server : servers)
    server->Stop();
  // Sends the replies and acknowledgements handed over meanwhile, then closes (200).
  impl_->link->Stop();
}

}  // namespace quorvel::broker
