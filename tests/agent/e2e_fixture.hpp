#pragma once
// The fixture of the end-to-end tests that talk to the daemon's queues: a scratch directory
// with the daemon's working directory "box" in it, and a request client on the private broker.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test {

class BoxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() / "box");
    auto client = RequestClient::Connect(Broker().amqpUrl);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }

  void allow(const std::string& content) { dir_.WriteFile("box/allowed_peripherals.txt", content); }
  std::string conf() { return dir_.ReadFile("box/quorvel.conf"); }

  // One request and its reply body; "<no reply>" (and a failure) when none came in 10 s.
  std::string call(const std::string& queue, const std::string& body) {
    auto reply = client_->Call(queue, body, 10s);
    if (!reply) {
      ADD_FAILURE() << queue << " " << body << ": " << reply.error().Text();
      return "<no reply>";
    }
    return reply->body;
  }

  // Starts the daemon with an enrolled box (approved at once) and `plug`; gives the box uid once
  // the queue of every plugged peripheral in `queues` (suffixes such as "-04b8-0202") is served.
  std::string serve(Daemon& daemon, const Backend& backend, const std::vector<std::string>& plug,
                    const std::vector<std::string>& queues) {
    daemon.Start(plug);
    EXPECT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
    const nlohmann::json box = backend.Box();
    if (box.is_null()) return {};
    const std::string uid = box["quorvelUid"];
    for (const auto& queue : queues)
      EXPECT_TRUE(daemon.WaitForLog("Open queue: " + uid + queue)) << daemon.Log();
    return uid;
  }

  // What the snapshot says of the first listed peripheral under `key`; null before it lists one.
  nlohmann::json firstSaid(const std::string& key) const {
    const auto status = nlohmann::json::parse(
        ReadFile((dir_.Path() / "box" / "status.json").string()), nullptr, false);
    if (!status.is_object() || !status["peripherals"].is_array() || status["peripherals"].empty())
      return nlohmann::json();
    return status["peripherals"][0].value(key, nlohmann::json());
  }

  // quorvelctl doctor on the box, under the running daemon's emulator; gives its report.
  std::string doctor(const Daemon& daemon) const {
    const std::string box = (dir_.Path() / "box").string();
    Command command;
    command.argv = {QUORVELCTL_BINARY, "doctor", "--dir", box, "--runtime-dir", box};
    const std::string emulator = daemon.EmulatorEnv();
    command.env = {{"LD_PRELOAD", "libumockdev-preload.so.0"},
                   {"UMOCKDEV_DIR", emulator.substr(emulator.find('=') + 1)},
                   {"QUORVEL_CORE_API_URL", ""}};
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan == nullptr || *asan == '\0')
      command.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    command.log = (dir_.Path() / "doctor.out").string();
    Child run(std::move(command));
    EXPECT_TRUE(run.WaitExit(60s).has_value());
    return ReadFile((dir_.Path() / "doctor.out").string());
  }

  TempDir dir_;
  std::unique_ptr<RequestClient> client_;
};

}  // namespace quorvel::test
