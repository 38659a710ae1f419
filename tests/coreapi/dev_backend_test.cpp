// The development back end driven through the Core API client: a whole enrolment, the bearer
// check, health flips, stalls and the state file, and a fleet's burst of boxes.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "coreapi/coreapi.hpp"
#include "coreapi/rest.hpp"
#include "dev_backend_process.hpp"
#include "loopback.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::api {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBroker = "amqp://box:secret@broker.test:5672/vemo";

class DevBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apispec::GlobalInit(); }

  // Calls a /dev/ endpoint.
  static json dev(const test::DevBackendProcess& backend, const std::string& method,
                  const std::string& path) {
    auto client = apispec::NewClient(backend.Url());
    EXPECT_TRUE(client);
    apispec::HttpRequest request;
    request.Method = method;
    request.Url = backend.Url() + path.substr(1);  // Url() ends in "/"
    auto response = client->Sender->Do({}, request);
    EXPECT_TRUE(response) << response.error().Text();
    if (!response) return {};
    EXPECT_EQ(response->StatusCode, 200) << path << ": " << response->Body;
    return json::parse(response->Body);
  }

  // Creates a box and polls its token once, as the daemon starts.
  static apispec::QuorvelAutoRegisterResponse createBox(const Client& anonymous) {
    auto created = anonymous.CreateQuorvel({});
    EXPECT_TRUE(created) << created.error().Text();
    EXPECT_TRUE(created->JSON200) << created->Body;
    return created->JSON200.value_or(apispec::QuorvelAutoRegisterResponse{});
  }
};

TEST_F(DevBackendTest, AWholeEnrolmentAndPeripheralReports) {
  test::DevBackendProcess backend(VEMO_CORE_DEV_PATH, {"--connection-string", kBroker});
  auto anonymous = NewClient(backend.Url(), "");
  ASSERT_TRUE(anonymous);

  auto health = anonymous->Health({});
  ASSERT_TRUE(health && health->JSON200);
  EXPECT_EQ(health->JSON200->Status, "OK");

  auto box = createBox(*anonymous);
  EXPECT_FALSE(box.QuorvelUid.empty());
  EXPECT_FALSE(box.DeviceIdentifier.empty());
  EXPECT_FALSE(box.ActivationCode.empty());

  auto pending =
      anonymous->GetQuorvelTokenAndConnectionString({}, box.QuorvelUid, box.DeviceIdentifier);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->JSON400) << pending->Body;
  EXPECT_EQ(pending->JSON400->Error, "authorization_pending");
  EXPECT_FALSE(pending->JSON200);

  dev(backend, "POST", "/dev/boxes/" + box.QuorvelUid + "/slow-down");
  auto slow =
      anonymous->GetQuorvelTokenAndConnectionString({}, box.QuorvelUid, box.DeviceIdentifier);
  ASSERT_TRUE(slow && slow->JSON400);
  EXPECT_EQ(slow->JSON400->Error, "slow_down");

  // A person approves the box with the code printed on its receipt.
  dev(backend, "POST", "/dev/approve?code=" + box.ActivationCode);
  auto granted =
      anonymous->GetQuorvelTokenAndConnectionString({}, box.QuorvelUid, box.DeviceIdentifier);
  ASSERT_TRUE(granted);
  ASSERT_TRUE(granted->JSON200) << granted->Body;
  EXPECT_EQ(granted->JSON200->ConnectionString, kBroker);
  EXPECT_EQ(granted->JSON200->QuorvelUid, box.QuorvelUid);
  const std::string token = granted->JSON200->QuorvelToken;
  ASSERT_FALSE(token.empty());

  // Peripheral calls need the box's token.
  auto listedAnonymously = anonymous->ListPeripherals({}, box.QuorvelUid, std::nullopt);
  ASSERT_FALSE(listedAnonymously);
  EXPECT_EQ(listedAnonymously.error().Text(), "got non-200 response code: 401");

  auto typed =
      apispec::NewClient(backend.Url(), {apispec::WithRequestEditorFn(BearerTokenEditor(token))});
  ASSERT_TRUE(typed);
  const std::string printer = box.QuorvelUid + "-04b8-0202";
  for (int i = 0; i < 2; ++i) {
    auto posted = typed->PostQuorvelsPeripherals(
        {}, box.QuorvelUid, {printer, "EPSON - TM-T20", printer, "AVAILABLE", "RECEIPT_PRINTER"});
    ASSERT_TRUE(posted);
    auto record = apispec::DecodeQuorvelPeripheralResponseSchema(posted->Body);
    ASSERT_TRUE(record) << posted->Body;
    EXPECT_EQ(record->QuorvelPeripheralUid, printer);
    EXPECT_EQ(record->QuorvelUid, box.QuorvelUid);
  }
  ASSERT_TRUE(typed->PostQuorvelsPeripherals(
      {}, box.QuorvelUid, {"drawer", "Drawer", "drawer", "AVAILABLE", "CASH_DRAWER"}));

  Client api(*typed);
  auto updated = api.UpdatePeripheral({}, box.QuorvelUid, printer,
                                      {"EPSON - TM-T20", "UNAVAILABLE", "RECEIPT_PRINTER"});
  ASSERT_TRUE(updated && updated->JSON200);
  EXPECT_EQ(updated->JSON200->Status, "UNAVAILABLE");
  auto missing = api.UpdatePeripheral({}, box.QuorvelUid, "nope", {{}, {}, "CASH_DRAWER"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode(), 404);
  EXPECT_FALSE(missing->JSON200);

  auto all = api.ListPeripherals({}, box.QuorvelUid, std::nullopt);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->Items.size(), 2u);
  EXPECT_EQ(all->Items[0].Status, "UNAVAILABLE");
  EXPECT_EQ(all->Paging.TotalCount, 2);
  apispec::GetQuorvelsPeripheralsParams drawers;
  drawers.QuorvelPeripheralType = {"CASH_DRAWER"};
  auto filtered = api.ListPeripherals({}, box.QuorvelUid, drawers);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->Items.size(), 1u);
  EXPECT_EQ(filtered->Items[0].Name, "Drawer");

  json state = dev(backend, "GET", "/dev/state");
  EXPECT_EQ(state["requests"]["PostQuorvels"], 1);
  EXPECT_EQ(state["requests"]["PostQuorvelsToken"], 3);
  EXPECT_EQ(state["requests"]["Unauthorized"], 1);
  ASSERT_EQ(state["boxes"].size(), 1u);
  const json& stored = state["boxes"][0];
  EXPECT_EQ(stored["approved"], true);
  EXPECT_EQ(stored["tokenPolls"], 3);
  EXPECT_EQ(stored["peripherals"][0]["posts"], 2);
  EXPECT_EQ(stored["peripherals"][0]["puts"], 1);
  EXPECT_EQ(stored["peripherals"][1]["posts"], 1);
}

TEST_F(DevBackendTest, HealthFlipsAndStalledAnswers) {
  test::DevBackendProcess backend(VEMO_CORE_DEV_PATH);
  auto client = NewClient(backend.Url(), "");
  ASSERT_TRUE(client);

  dev(backend, "POST", "/dev/health?status=failing");
  auto failing = client->Health({});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->StatusCode(), 503);
  EXPECT_FALSE(failing->JSON200);
  ASSERT_TRUE(failing->JSON503);
  dev(backend, "POST", "/dev/health?status=ok");
  auto ok = client->Health({});
  ASSERT_TRUE(ok && ok->JSON200);

  // One stalled answer outlasts a client bound of 1 s; the next answer comes at once.
  dev(backend, "POST", "/dev/stall?seconds=40&count=1");
  apispec::SenderOptions bounded;
  bounded.requestTimeout = 1s;
  auto typed = apispec::NewClient(backend.Url(), {apispec::WithSenderOptions(bounded)});
  ASSERT_TRUE(typed);
  Client impatient(*typed);
  auto stalled = impatient.Health({});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Code(), ErrorCode::Timeout);
  auto next = impatient.Health({});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(next->JSON200);
  // The stalled answer is still pending; stopping must not wait for it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DevBackendTest, StateFileKeepsBoxesAcrossRestartsAndAutoApproval) {
  test::TempDir dir;
  const std::string stateFile = (dir / "state.json").string();
  apispec::QuorvelAutoRegisterResponse box;
  {
    test::DevBackendProcess backend(VEMO_CORE_DEV_PATH,
                                    {"--state-file", stateFile, "--auto-approve"});
    auto client = NewClient(backend.Url(), "");
    ASSERT_TRUE(client);
    box = createBox(*client);
  }
  test::DevBackendProcess restarted(VEMO_CORE_DEV_PATH, {"--state-file", stateFile});
  auto client = NewClient(restarted.Url(), "");
  ASSERT_TRUE(client);
  auto granted =
      client->GetQuorvelTokenAndConnectionString({}, box.QuorvelUid, box.DeviceIdentifier);
  ASSERT_TRUE(granted);
  ASSERT_TRUE(granted->JSON200) << granted->Body;
  EXPECT_FALSE(granted->JSON200->QuorvelToken.empty());

  auto wrongDevice = client->GetQuorvelTokenAndConnectionString({}, box.QuorvelUid, "other");
  ASSERT_TRUE(wrongDevice && wrongDevice->JSON400);
  EXPECT_EQ(wrongDevice->JSON400->Error, "access_denied");
}

TEST_F(DevBackendTest, InjectedFailuresAndStallsOfOneOperation) {
  test::DevBackendProcess backend(VEMO_CORE_DEV_PATH);
  auto client = NewClient(backend.Url(), "");
  ASSERT_TRUE(client);

  // Box creation fails twice, then works.
  dev(backend, "POST", "/dev/fail?operation=PostQuorvels&status=500&count=2");
  for (int i = 0; i < 2; ++i) {
    auto failed = client->CreateQuorvel({});
    ASSERT_TRUE(failed) << failed.error().Text();
    EXPECT_EQ(failed->StatusCode(), 500);
    EXPECT_FALSE(failed->JSON200);
  }
  const auto box = createBox(*client);
  ASSERT_FALSE(box.QuorvelUid.empty());

  // A token poll refused with a code of our choosing.
  dev(backend, "POST",
      "/dev/fail?operation=PostQuorvelsToken&status=400&error=access_denied&count=1");
  auto refused =
      client->GetQuorvelTokenAndConnectionString({}, box.QuorvelUid, box.DeviceIdentifier);
  ASSERT_TRUE(refused && refused->JSON400) << (refused ? refused->Body : refused.error().Text());
  EXPECT_EQ(refused->JSON400->Error, "access_denied");

  // A stall of one operation leaves the others alone.
  dev(backend, "POST", "/dev/stall?seconds=40&count=1&operation=GetQuorvelsPeripherals");
  auto health = client->Health({});
  ASSERT_TRUE(health && health->JSON200);
  const json state = dev(backend, "GET", "/dev/state");
  EXPECT_EQ(state["stall"]["operation"], "GetQuorvelsPeripherals");
  EXPECT_EQ(state["stall"]["count"], 1);
  EXPECT_EQ(state["stall"]["waiting"], 0);
  EXPECT_EQ(state["requests"]["PostQuorvels"], 3);
}

// Boxes that start together (a fleet after a power cut) must each be answered at once, not
// queue behind each other's idle connections or be left unaccepted.
TEST_F(DevBackendTest, ABurstOfBoxesIsAnsweredAtOnce) {
  test::DevBackendProcess backend(VEMO_CORE_DEV_PATH);
  const int port = std::stoi(backend.Url().substr(backend.Url().rfind(':') + 1));
  const auto healthy = [](httplib::Client& client) {
    auto answer = client.Get("/health");
    return answer && answer->status == 200;
  };

  // Clients in turn that keep their connections, as a box's client does: a server worker that
  // waited on each idle connection would hold every request after the first few for seconds.
  std::vector<std::unique_ptr<httplib::Client>> kept;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    kept.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    kept.back()->set_keep_alive(true);
    EXPECT_TRUE(healthy(*kept.back())) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  kept.clear();

  // Connections that arrive while the server cannot accept them wait in the listen queue; a
  // short queue drops the rest, which come back only at TCP's retransmissions, seconds later.
  ASSERT_TRUE(backend.Signal(SIGSTOP));
  constexpr int kBurst = 60;
  std::atomic<int> answered = 0;
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30s);
      answered += healthy(client) ? 1 : 0;
    });
  }
  std::this_thread::sleep_for(3500ms);  // past the first two retransmissions (1 s, 3 s)
  ASSERT_TRUE(backend.Signal(SIGCONT));
  const auto thawed = std::chrono::steady_clock::now();
  for (auto& thread : burst)
    thread.join();
  EXPECT_EQ(answered.load(), kBurst);
  EXPECT_LT(std::chrono::steady_clock::now() - thawed, 2s);
}

}  // namespace
}  // namespace quorvel::api
