#include "loopback.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::test {

HttpServer::HttpServer(std::string host) : host_(std::move(host)) {
  // stop() waits for idle kept-alive connections to time out; the pooled client keeps them.
  server_.set_keep_alive_timeout(1);
}

void HttpServer::Start() {
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The socket already listens; connections wait in its backlog until the loop runs.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() before the loop runs would be lost; the library offers no ready signal to wait on.
  while (!server_.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

ScriptedCore::ScriptedCore(std::string basePath) : basePath_(std::move(basePath)) {
  server_.Routes().set_logger([](const httplib::Request&, const httplib::Response&) {});
  // The client keeps connections alive; stopping must not wait out an idle one.
  server_.Routes().set_keep_alive_max_count(1);
  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    std::string query;
    for (const auto& [key, value] : request.params)
      query += (query.empty() ? "" : "&") + key + "=" + value;
    seen_.push_back({request.method, request.path, query, request.get_header_value("Authorization"),
                     request.body});
    const Answer answer =
        answers_.empty() ? Answer{} : answers_[std::min(seen_.size(), answers_.size()) - 1];
    if (onRequest_) onRequest_(seen_.size());
    response.status = answer.status;
    if (answer.drop) {
      response.set_chunked_content_provider(answer.contentType,
                                            [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    response.set_content(answer.body, answer.contentType.c_str());
  };
  server_.Routes().Get(".*", handle);
  server_.Routes().Post(".*", handle);
  server_.Routes().Put(".*", handle);
  server_.Start();
}

void ScriptedCore::Script(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

std::vector<ScriptedCore::Seen> ScriptedCore::Requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void ScriptedCore::OnRequest(std::function<void(size_t n)> hook) {
  std::lock_guard lock(mutex_);
  onRequest_ = std::move(hook);
}

std::string RawResponse(int status, const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

RawServer::RawServer(std::string response) : response_(std::move(response)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (request.size() < wanted) {
      pollfd in[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(in, 2, 5000) <= 0 || in[1].revents != 0) break;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      auto end = request.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        std::size_t body = 0;
        auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end)
          body = std::strtoul(&request[at + 16], nullptr, 10);
        wanted = end + 4 + body;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    (void)!::write(fd, response_.data(), response_.size());
    ::close(fd);
  }
}

}  // namespace quorvel::test
