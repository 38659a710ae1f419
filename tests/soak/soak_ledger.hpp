#pragma once
// Every request the soak sent and every reply that came back, by correlation id, with the
// moments they happened; and the faults injected meanwhile. Shared by the client's threads and
// the test (one lock).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test::soak {

using Clock = std::chrono::steady_clock;

enum class Kind { Version, Print };
enum class Confirm { Pending, Acked, Lost };  // Lost: the connection went before the answer

struct Reply {
  std::string body;
  bool redelivered = false;  // the broker gave this reply message to us once before
  Clock::time_point at;
  std::string outcome = {};  // its "quorvel-outcome" header; empty without one
};

struct Request {
  std::string id;  // correlation id
  Kind kind = Kind::Version;
  std::string messageId;  // a print's job id, the same in its retry
  std::string retryOf;    // a retry: the correlation id of the job's first request
  std::string body;
  bool withReplyTo = true;
  Clock::time_point sent;
  Confirm confirm = Confirm::Pending;
  bool blocked = false;  // the broker blocked the publisher before confirming it (an alarm)
  std::vector<Reply> replies;
};

struct Fault {
  std::string kind;
  Clock::time_point begin, end;
};

class Ledger {
 public:
  void Sent(Request request);
  void Confirmed(const std::string& id, Confirm confirm, bool blocked = false);
  // A reply delivery; gives false for a correlation id never sent.
  bool Replied(const std::string& id, Reply reply);
  void AddFault(Fault fault);

  // Confirmed requests with a reply-to that have no reply yet.
  std::size_t Unanswered() const;
  std::vector<Request> Requests() const;
  std::vector<Fault> Faults() const;
  std::size_t UnknownReplies() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::size_t> byId_;
  std::vector<Fault> faults_;
  std::size_t unknownReplies_ = 0;
};

}  // namespace quorvel::test::soak
