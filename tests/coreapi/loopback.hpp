#pragma once
// Servers on loopback for the Core API tests: a cpp-httplib server for ordinary answers and a raw
// one that records the exact bytes of each request (for a proxy, or a header's exact form).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace quorvel::test {

// Serves from its own threads until destroyed. Add routes with Routes() before Start().
class HttpServer {
 public:
  explicit HttpServer(std::string host = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& Routes() { return server_; }
  void Start();
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string Url() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  std::string host_;
  // Atomic: a server's handlers may name another server that is started after them.
  std::atomic<int> port_{0};
  httplib::Server server_;
  std::thread thread_;
};

// Accepts one connection at a time, records the request's head and body, answers with `response`
// (sent as given) and closes the connection.
class RawServer {
 public:
  explicit RawServer(std::string response);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const;

 private:
  void serve();

  std::string response_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A canned HTTP/1.1 answer for RawServer.
std::string RawResponse(int status, const std::string& contentType, const std::string& body);

}  // namespace quorvel::test
