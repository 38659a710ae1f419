#pragma once
// The soak's broker side, as a back end would do it but with nothing left to chance: requests
// are published persistent with publisher confirms (a confirmed request is in the broker, also
// across a broker restart) and replies are taken from a durable quorum queue (replies survive a
// restart too) with acknowledgements. Each part owns one connection on its own thread and
// dials again after every loss.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "soak_ledger.hpp"

namespace quorvel::test::soak {

struct Traffic {
  std::string url;
  std::string replyQueue;
  std::string boxQueue;
  std::string printerQueue;
  std::string runTag;  // in every print payload: "soak <runTag> <n>\n"
  double requestsPerSecond = 50;
  int printEvery = 4;       // every 4th request is a print ...
  int noReplyToEvery = 10;  // ... and every 10th print goes without a reply-to
  // Every 5th print is sent again `retryAfter` later, as a requester that gave up waiting does:
  // a new message and correlation id, the job's message id and body (0: no retries).
  int retryEvery = 5;
  std::chrono::milliseconds retryAfter{1500};
};

// The unique bytes one print carries.
std::string PrintPayload(const std::string& runTag, std::uint64_t number);

class Publisher {
 public:
  Publisher(Traffic traffic, Ledger& ledger);
  ~Publisher() { Stop(); }
  void Stop();
  int Dials() const { return dials_.load(); }
  // How often the broker blocked the publishing connection (a resource alarm).
  int BlockedTimes() const { return blockedTimes_.load(); }

 private:
  // The longest a confirm may wait while the broker blocks the connection: well beyond the
  // soak's alarms, short of waiting for ever on a broker that never unblocks.
  static constexpr auto kBlockedLimit = std::chrono::seconds(180);

  void run();

  const Traffic traffic_;
  Ledger& ledger_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dials_{0};
  std::atomic<int> blockedTimes_{0};
  std::thread thread_;
};

class ReplyConsumer {
 public:
  // Returns once the reply queue exists (declared by the first connection) or after 30 s.
  ReplyConsumer(std::string url, std::string queue, Ledger& ledger);
  ~ReplyConsumer() { Stop(); }
  void Stop();
  bool Ready() const { return ready_.load(); }
  int Dials() const { return dials_.load(); }

 private:
  void run();

  const std::string url_;
  const std::string queue_;
  Ledger& ledger_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> dials_{0};
  std::thread thread_;
};

}  // namespace quorvel::test::soak
