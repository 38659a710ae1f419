/*
 * Keeps the soak's requests in the order sent and finds them by correlation id for later confirms
 * and replies. Sent has to come first: a confirm for an unknown id is ignored, and a reply to one
 * is only counted. Every method takes the one lock, and the getters return copies that later
 * traffic does not change.
 */
#include "soak_ledger.hpp"

namespace quorvel::test::soak {

void Ledger::Sent(Request request) {
  std::lock_guard lock(mutex_);
  // An index rather than a pointer, since push_back may move the requests; none is ever removed,
  // so it stays valid.
  byId_[request.id] = requests_.size();
  requests_.push_back(std::move(request));
}

void Ledger::Confirmed(const std::string& id, Confirm confirm, bool blocked) {
  std::lock_guard lock(mutex_);
  if (auto found = byId_.find(id); found != byId_.end()) {
    requests_[found->second].confirm = confirm;
    requests_[found->second].blocked = blocked;
  }
}

bool Ledger::Replied(const std::string& id, Reply reply) {
  std::lock_guard lock(mutex_);
  const auto found = byId_.find(id);
  if (found == byId_.end()) {
    ++unknownReplies_;
    return false;
  }
  requests_[found->second].replies.push_back(std::move(reply));
  return true;
}

void Ledger::AddFault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

std::size_t Ledger::Unanswered() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& r : requests_) {
    if (r.withReplyTo && r.confirm == Confirm::Acked && r.replies.empty()) ++count;
  }
  return count;
}

std::vector<Request> Ledger::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Fault> Ledger::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::size_t Ledger::UnknownReplies() const {
  std::lock_guard lock(mutex_);
  return unknownReplies_;
}

}  // namespace quorvel::test::soak
