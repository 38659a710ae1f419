#pragma once
// A TCP relay on loopback between the daemon and the broker that can hold back what the daemon
// sends: a test lets a request in, holds the daemon's reply and acknowledgement in the relay,
// and kills the daemon before they reach the broker, as a power cut would. It can also keep the
// broker's consumer cancel notifications from the daemon, as a broker that loses a queue
// without telling its consumer does. In front of an HTTP server it is a link that drops
// everything without a word (Swallow).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

// The port of a URL that ends in ":<port>", as the test broker's do.
std::uint16_t PortOf(const std::string& url);

class HoldingProxy {
 public:
  // What the upstream speaks: AMQP is relayed a whole frame at a time, anything else as it comes.
  enum class Upstream { Amqp, Bytes };
  // Relays every connection made to Port() to `upstreamPort` on 127.0.0.1.
  explicit HoldingProxy(std::uint16_t upstreamPort, Upstream speaks = Upstream::Amqp);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // `url` (amqp://user:pass@host:port/...) with this relay's port.
  std::string Via(const std::string& url) const;

  // From the return on, nothing the clients send goes on (it stays unread); the broker's side
  // still reaches them.
  void Hold();
  // Ends every relayed connection at once; what was held is dropped. New connections relay
  // normally again.
  void Cut();
  // While set, every new connection is closed as soon as it is made: with Cut, the broker is
  // gone.
  void Refuse(bool refuse) { refusing_ = refuse; }
  // While set, the link is dropped: what the clients send stays unread and every new connection
  // is taken and held open without a byte read or answered, so each request waits for its
  // client's own bound. Cleared, the held connections end (as Cut) and new ones relay again.
  void Swallow(bool swallow);
  // While set, every basic.cancel the broker sends is dropped; everything else goes through.
  void DropCancels(bool drop) { droppingCancels_ = drop; }
  // When each connection was made (relayed or refused), in order.
  std::vector<std::chrono::steady_clock::time_point> Connections() const;

 private:
  struct Pair;
  void accept();
  void relay(const std::shared_ptr<Pair>& pair);

  const std::uint16_t upstreamPort_;
  const Upstream speaks_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> droppingCancels_{false};
  std::atomic<bool> swallowing_{false};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<int> swallowed_;  // connections taken while swallowing, never read
  std::vector<std::chrono::steady_clock::time_point> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvel::test
