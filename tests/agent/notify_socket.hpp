#pragma once
// A datagram socket owned by a test that stands in for systemd's notification socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace quorvel::test {

// Binds an AF_UNIX datagram socket at `path` and keeps every message sent to it.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.string().size(), sizeof address.sun_path) << path_;
    path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path_;
    timeval tick{0, 100'000};  // lets the reader see the end
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    done_ = true;
    reader_.join();
    ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Path() const { return path_.string(); }

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The values of every "STATUS=" line, in order.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> statuses;
    for (const auto& line : lines())
      if (line.rfind("STATUS=", 0) == 0) statuses.push_back(line.substr(7));
    return statuses;
  }
  size_t Count(const std::string& wanted) const {
    size_t count = 0;
    for (const auto& line : lines())
      count += line == wanted ? 1 : 0;
    return count;
  }
  size_t Pings() const { return Count("WATCHDOG=1"); }
  bool WaitForStatus(const std::string& status, size_t count = 1) const {
    return Eventually([&] {
      size_t seen = 0;
      for (const auto& s : Statuses())
        seen += s == status ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    for (const auto& message : Messages()) {
      size_t start = 0;
      while (start <= message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        if (end > start) all.push_back(message.substr(start, end - start));
        start = end + 1;
      }
    }
    return all;
  }
  void read() {
    char buffer[4096];
    while (!done_) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      messages_.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

}  // namespace quorvel::test
