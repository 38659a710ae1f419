#pragma once
// Servers on loopback for the Core API tests: a cpp-httplib server for ordinary answers and a raw
// one that records the exact bytes of each request (for a proxy, or a header's exact form).

#include <atomic>
#include <functional>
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

// A back end stand-in that records every request and answers from a script: the answer for the
// n-th request, or the last one given (200 "{}" without a script). Serving from construction.
class ScriptedCore {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string query;  // "k=v&k2=v2", in the order the server parsed them
    std::string authorization;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    bool drop = false;  // the connection closes in the middle of the answer
  };

  // `basePath` is added to Url(), as a box's configured back end URL carries one ("/api").
  explicit ScriptedCore(std::string basePath = "");
  ScriptedCore(const ScriptedCore&) = delete;
  ScriptedCore& operator=(const ScriptedCore&) = delete;

  std::string Url() const { return server_.Url() + basePath_; }
  void Script(std::vector<Answer> answers);
  std::vector<Seen> Requests() const;
  // Runs on the server's thread as the n-th request (from 1) arrives, before it is answered.
  void OnRequest(std::function<void(size_t n)> hook);

 private:
  const std::string basePath_;
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<Seen> seen_;
  std::function<void(size_t)> onRequest_;
  // Last, so that it stops serving before what its handler uses goes.
  HttpServer server_;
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
