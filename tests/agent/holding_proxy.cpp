#include "holding_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvel::test {

struct HoldingProxy::Pair {
  int client = -1;
  int upstream = -1;
  int stop[2] = {-1, -1};  // a pipe: written to end the relay
  std::string fromBroker;  // the broker's bytes up to the end of its last whole frame
  ~Pair() {
    for (int fd : {client, upstream, stop[0], stop[1]})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int to, const char* data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t w = ::send(to, data + sent, size - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// Moves what `from` has to `to`; false when either side ended.
bool forward(int from, int to) {
  char buffer[65536];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  return sendAll(to, buffer, static_cast<size_t>(n));
}

// An AMQP frame: type, channel (2 bytes), payload size (4), payload, frame end. A method
// frame's payload starts with its class and method ids; basic.cancel is 60, 30.
bool isBasicCancel(std::string_view frame) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(frame[i]); };
  return frame.size() >= 12 && byte(0) == 1 && (byte(7) << 8 | byte(8)) == 60 &&
         (byte(9) << 8 | byte(10)) == 30;
}

// Moves the broker's whole frames to `to`, leaving out each basic.cancel when `dropCancels`.
bool forwardFrames(int from, int to, std::string& pending, bool dropCancels) {
  char buffer[65536];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  pending.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  while (pending.size() - start >= 7) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(pending[start + i]); };
    const size_t size = static_cast<size_t>(byte(3)) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6);
    const size_t whole = 7 + size + 1;
    if (pending.size() - start < whole) break;
    const std::string_view frame(pending.data() + start, whole);
    if (!(dropCancels && isBasicCancel(frame)) && !sendAll(to, frame.data(), frame.size())) {
      return false;
    }
    start += whole;
  }
  pending.erase(0, start);
  return true;
}

}  // namespace

std::uint16_t PortOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

HoldingProxy::HoldingProxy(std::uint16_t upstreamPort, Upstream speaks)
    : upstreamPort_(upstreamPort), speaks_(speaks) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener_, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
  acceptor_ = std::thread([this] { accept(); });
}

HoldingProxy::~HoldingProxy() {
  [[maybe_unused]] auto w = ::write(wake_[1], "x", 1);
  acceptor_.join();
  Cut();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HoldingProxy::Via(const std::string& url) const {
  const auto colon = url.rfind(':');
  auto end = url.find('/', colon);
  return url.substr(0, colon + 1) + std::to_string(port_) +
         (end == std::string::npos ? "" : url.substr(end));
}

void HoldingProxy::accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(std::chrono::steady_clock::now());
    }
    if (refusing_) {
      ::close(client);
      continue;
    }
    if (swallowing_) {
      std::lock_guard lock(mutex_);
      swallowed_.push_back(client);
      continue;
    }
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    pair->upstream = connectTo(upstreamPort_);
    if (pair->upstream < 0 || ::pipe2(pair->stop, O_CLOEXEC) != 0) continue;
    std::lock_guard lock(mutex_);
    pairs_.push_back(pair);
    threads_.emplace_back([pair, this] { relay(pair); });
  }
}

void HoldingProxy::relay(const std::shared_ptr<Pair>& pair) {
  for (;;) {
    const bool holding = held_.load();
    pollfd fds[3] = {{pair->upstream, POLLIN, 0},
                     {pair->stop[0], POLLIN, 0},
                     {holding ? -1 : pair->client, POLLIN, 0}};
    // Come back often to see whether a hold began or ended.
    if (::poll(fds, 3, 20) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 &&
        !(speaks_ == Upstream::Amqp ? forwardFrames(pair->upstream, pair->client, pair->fromBroker,
                                                    droppingCancels_.load())
                                    : forward(pair->upstream, pair->client))) {
      break;
    }
    if (fds[2].revents != 0 && !forward(pair->client, pair->upstream)) break;
  }
  ::shutdown(pair->client, SHUT_RDWR);
  ::shutdown(pair->upstream, SHUT_RDWR);
}

void HoldingProxy::Swallow(bool swallow) {
  if (swallow) {
    swallowing_ = true;
    Hold();
    return;
  }
  swallowing_ = false;
  Cut();
}

std::vector<std::chrono::steady_clock::time_point> HoldingProxy::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void HoldingProxy::Hold() {
  held_ = true;
  // A relay that polled before the flag was set may still forward once: let every relay come
  // round (each polls at most 20 ms) before the caller goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void HoldingProxy::Cut() {
  std::vector<std::shared_ptr<Pair>> pairs;
  std::vector<std::thread> threads;
  std::vector<int> swallowed;
  {
    std::lock_guard lock(mutex_);
    pairs.swap(pairs_);
    threads.swap(threads_);
    swallowed.swap(swallowed_);
  }
  for (int fd : swallowed)
    ::close(fd);
  for (auto& pair : pairs) {
    // Without reading what was held: the upstream side just ends.
    ::shutdown(pair->upstream, SHUT_RDWR);
    [[maybe_unused]] auto w = ::write(pair->stop[1], "x", 1);
  }
  for (auto& thread : threads)
    thread.join();
  held_ = false;
}

}  // namespace quorvel::test
