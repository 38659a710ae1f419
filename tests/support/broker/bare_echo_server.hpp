#pragma once
// The reference for round-trip figures: a bare single-threaded rabbitmq-c server on one
// connection and one channel that answers every request with its own body (consume, publish
// the reply with the request's correlation id, ack), on a thread of its own.

#include <atomic>
#include <string>
#include <thread>

namespace quorvel::test {

class BareEchoServer {
 public:
  // Declares `queue` (transient, auto-deleted) and serves it until destroyed. Returns once the
  // consumer is registered or the set-up failed (see Ready).
  BareEchoServer(const std::string& url, const std::string& queue);
  ~BareEchoServer();
  BareEchoServer(const BareEchoServer&) = delete;
  BareEchoServer& operator=(const BareEchoServer&) = delete;

  bool Ready() const { return ready_.load(); }

 private:
  void run(const std::string& url, const std::string& queue);

  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::test
