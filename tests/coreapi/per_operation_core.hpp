#pragma once
// A Vemo Core on loopback whose answers a test scripts per operation, for tests that run the
// daemon's own loops in process: each call takes the next answer queued for its operation, or
// else the operation's standing answer, and is counted.

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "loopback.hpp"

namespace quorvel::test {

class PerOperationCore {
 public:
  enum class Op { Health, Create, Token, Register, List, Update };
  static constexpr int kOps = 6;

  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    // Counted at once, answered this much later: a back end slow to answer.
    std::chrono::milliseconds after{0};
  };

  // Standing answers: a healthy health check, an empty peripheral list, and 200 "{}" for the
  // rest.
  PerOperationCore();

  // The base URL the daemon is given: "http://127.0.0.1:PORT/api".
  std::string Url() const { return server_.Url() + "/api"; }

  // The answer for every call of `op` from now on, once the queued ones are used up.
  void Standing(Op op, Answer answer);
  // The answer for the next call of `op` not yet answered by an earlier Then.
  void Then(Op op, Answer answer);
  int Calls(Op op) const;

 private:
  struct Script {
    Answer standing;
    std::deque<Answer> next;
    int calls = 0;
  };
  Answer take(Op op);

  mutable std::mutex mutex_;
  std::array<Script, kOps> scripts_;
  // Last, so that it stops serving before what its handlers use goes.
  HttpServer server_;
};

}  // namespace quorvel::test
