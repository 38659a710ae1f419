#include "broker/broker.hpp"
#include "broker/link.hpp"
#include "common/logger.hpp"

namespace quorvel::broker {

Channel::Channel(std::shared_ptr<detail::Link> link, std::uint64_t id)
    : link_(std::move(link)), id_(id) {}

Channel::~Channel() {
  // A wrapper nobody holds any more would otherwise be reopened for good.
  if (!IsClosed()) (void)Close();
}

Status Channel::Close() {
  std::int32_t open = 0;
  if (!closed_.compare_exchange_strong(open, 1)) {
    return Fail("channel is not open", ErrorCode::Closed);
  }
  return link_->CloseChannel(id_);
}

bool Channel::IsClosed() const {
  return closed_.load() == 1;
}

bool Channel::HasConsumer(const std::string& queueName) {
  const auto consumers = link_->InspectQueue(id_, queueName);
  if (!consumers) {
    logger::Printf("Failed to inspect queue '%s': %s", queueName, consumers.error().Text());
    return false;
  }
  return *consumers > 0;
}

Result<std::string> Channel::DeclareQueue(const std::string& name) {
  return link_->DeclareQueue(id_, name);
}

Status Channel::Qos(std::uint16_t prefetchCount) {
  return link_->Qos(id_, prefetchCount);
}

}  // namespace quorvel::broker
