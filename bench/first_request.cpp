/*
 * Listens on a loopback TCP socket and gives the moment at which the first bytes came in on one
 * accepted connection. The constructor binds and learns the port, and Await spends one deadline on
 * both waits, for the connection and for its bytes, before it answers and closes. When set-up
 * fails, fd_ stays at -1, which Ok reports.
 */
#include "first_request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace quorvel::bench {
namespace {

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // poll takes a negative timeout as no limit, so a passed deadline has to end here.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

FirstRequestListener::FirstRequestListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

FirstRequestListener::~FirstRequestListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::chrono::steady_clock::time_point> FirstRequestListener::Await(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitReadable(fd_, deadline)) return std::nullopt;
  const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> arrived;
  char buffer[4096];
  if (waitReadable(conn, deadline) && ::recv(conn, buffer, sizeof(buffer), 0) > 0) {
    // Taken before the answer goes out, so sending adds nothing to the figure.
    arrived = std::chrono::steady_clock::now();
    constexpr std::string_view answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: 22\r\nConnection: close\r\n\r\n{\"status\":\"FAILING\"}\r\n";
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  ::close(conn);
  return arrived;
}

}  // namespace quorvel::bench
