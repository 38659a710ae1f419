#pragma once
// A daemon enrolled at the development back end and serving a receipt printer (device "2") and a
// cash drawer (device "3") on the private broker, with a request client for its three queues.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {

struct ServingBox {
  TempDir dir;
  Backend backend{{"--connection-string", Broker().amqpUrl, "--auto-approve"}};
  Daemon daemon{dir, backend};
  std::string uid, boxQueue, printerQueue, drawerQueue;
  std::unique_ptr<RequestClient> client;

  // Starts the daemon and waits until all three queues are served (a fatal failure otherwise:
  // call it under ASSERT_NO_FATAL_FAILURE).
  void Start() {
    dir.WriteFile("box/allowed_peripherals.txt", "04b8:0202 06e5:0001");
    daemon.Start({"receipt-printer", "cash-drawer"});
    ASSERT_TRUE(daemon.WaitForLog("-quorvel\n", 60s)) << daemon.Log();
    uid = backend.Box()["quorvelUid"];
    boxQueue = uid + "-quorvel";
    printerQueue = uid + "-04b8-0202";
    drawerQueue = uid + "-06e5-0001";
    ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue, 60s)) << daemon.Log();
    ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue, 60s)) << daemon.Log();
    auto connected = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(connected) << connected.error().Text();
    client = std::move(*connected);
  }

  // One request, with room for a huge body; the reply's body, "<no reply>" (and a failure) when
  // none came.
  std::string Call(const std::string& queue, const std::string& body) {
    auto reply = client->Call(queue, body, 120s);
    EXPECT_TRUE(reply) << queue << ": " << (reply ? "" : reply.error().Text());
    return reply ? reply->body : std::string("<no reply>");
  }
};

}  // namespace quorvel::test
