#pragma once
// A loopback HTTP listener that notes when a request first arrives: the start-up measure
// (exec of the daemon to its first call of the back end).

#include <chrono>
#include <optional>

namespace quorvel::bench {

class FirstRequestListener {
 public:
  FirstRequestListener();  // 127.0.0.1, a free port
  ~FirstRequestListener();
  FirstRequestListener(const FirstRequestListener&) = delete;
  FirstRequestListener& operator=(const FirstRequestListener&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Port() const { return port_; }

  // Accepts the next connection and gives the moment its first request bytes arrived; answers
  // 503 (the daemon then ends itself with status 42).
  std::optional<std::chrono::steady_clock::time_point> Await(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::bench
