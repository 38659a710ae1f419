#pragma once
// Shared pieces of the broker link tests: a connection to the private broker with a short
// repair delay and a name of its own, a recording handler, and waiting for a condition.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.hpp"
#include "support/broker/test_broker.hpp"
#include "support/eventually.hpp"

namespace quorvel::broker::testing {

using namespace std::chrono_literals;

inline constexpr auto kRepairDelay = 200ms;
inline constexpr auto kReplyTimeout = 10s;

inline DialOptions FastRepair(const std::string& name) {
  DialOptions options;
  options.connectionName = name;
  options.repairDelay = kRepairDelay;
  return options;
}

// Polls a condition with a bound; for state outside this process.
using quorvel::test::Eventually;

// A handler that records every request and answers "re:<request>", optionally held at a gate.
class Recorder {
 public:
  ActionFn Handler() {
    return [this](const std::string& request) {
      std::unique_lock lock(mutex_);
      requests_.push_back(request);
      entered_.notify_all();
      opened_.wait(lock, [&] { return !closed_; });
      return ActionResult{"re:" + request, std::nullopt};
    };
  }

  void CloseGate() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void OpenGate() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  // Waits until the handler was entered `count` times in all.
  bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable opened_;
  std::vector<std::string> requests_;
  bool closed_ = false;
};

// A dialled connection with a unique name, and a request client, for one test.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = test::UniqueName("quorvel-test");
    auto connection = Connection::Dial(test::Broker().amqpUrl, FastRepair(name_));
    ASSERT_TRUE(connection) << connection.error().Text();
    connection_ = *connection;
    auto client = test::RequestClient::Connect(test::Broker().amqpUrl);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }

  void TearDown() override {
    recorder_.OpenGate();
    connection_.reset();  // joins the servers: the recorder must still be there
  }

  std::string name_;
  Recorder recorder_;
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<test::RequestClient> client_;
};

}  // namespace quorvel::broker::testing
