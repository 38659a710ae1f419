// The serving end of the supervision cycle and the USB event loop's rows that need a served box
// queue, in process against a scripted back end and the private broker of the test run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/box_commands.hpp"
#include "agent/config_load.hpp"
#include "agent/cycle.hpp"
#include "agent/events.hpp"
#include "agent/registration.hpp"
#include "agent/serving.hpp"
#include "agent/state.hpp"
#include "agent/status_sync.hpp"
#include "coreapi/per_operation_core.hpp"
#include "support/broker/test_broker.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using Op = test::PerOperationCore::Op;
using Answer = test::PerOperationCore::Answer;

// An enrolled box (its own uid on the shared broker) whose first cycle served its queue.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::CreateConfig(dir_.Path()));
    box_.QuorvelId = test::UniqueName("cycle");
    box_.Identifier = "dev-1";
    box_.ActivationCode = "AB12CD";
    box_.ConnectionString = test::Broker().amqpUrl;
    box_.Token = "tok-1";
    ASSERT_TRUE(config::WriteConfig(box_, dir_.Path()));
    ASSERT_TRUE(reloadConfig(state_));
    box_.CoreApiUrl = core_.Url();

    test::LogCapture quiet;  // the box queue's first look finds no queue, and says so
    EXPECT_EQ(checkState(state_, Timing{}), CycleEnd::Serving);
    ASSERT_TRUE(state_.MessageQueueConnection());
    ASSERT_TRUE(test::Eventually([&] { return isQuorvelConnectedToMessageQueue(state_); }));
  }

  // The receipt printer as the monitor reports it: an "add" is in the daemon's list by then, a
  // "remove" no longer is.
  std::shared_ptr<const peripheral::Peripheral> printer(const std::string& event) {
    auto r = std::make_shared<peripheral::Peripheral>();
    r->QuorvelUid = box_.QuorvelId;
    r->VendorId = "04b8";
    r->ProductId = "0202";
    r->PeripheralUid = r->Uid();
    r->Type = "RECEIPT_PRINTER";
    r->Name = "EPSON - TM-T88V";
    if (event == "add") state_.Peripherals().Add(r, nullptr);
    return r;
  }

  // The monitor's report of the record (without a device).
  static discovery::MonitorEvent reported(std::shared_ptr<const peripheral::Peripheral> record) {
    return discovery::PeripheralReport{std::move(record), nullptr};
  }

  std::string conf() const { return dir_.ReadFile("quorvel.conf"); }

  test::PerOperationCore core_;
  test::TempDir dir_;
  config::Config box_;
  ProcessState state_{{{"QUORVEL_CORE_API_URL", core_.Url()}}, dir_.Path()};
};

TEST_F(Served, TheNextCycleFindsTheBoxQueueServedAndLogsNothing) {
  const auto connection = state_.MessageQueueConnection();
  test::LogCapture log;
  EXPECT_EQ(checkState(state_, Timing{}), CycleEnd::Serving);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(state_.MessageQueueConnection(), connection) << "dialled once per process";
  EXPECT_EQ(state_.Config(), box_);
  EXPECT_EQ(core_.Calls(Op::Token), 0);
}

// A removal is told by the status sync's pass after it; a refused update is logged, kept and
// sent again at the next pass, and nothing once the back end has taken it.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(Served, ARemovalIsReportedAndARefusedUpdateLogged) {
  state_.UpdateConfig([](config::Config& c) { c.Peripherals = {"04b80202"}; });
  const auto removed = printer("remove");
  const std::string recordLine = "{Event:remove QuorvelUid:" + box_.QuorvelId +
                                 " PeripheralUid:" + removed->PeripheralUid +
                                 " VendorId:04b8 ProductId:0202 Type:RECEIPT_PRINTER "
                                 "Status:UNAVAILABLE Name:EPSON - TM-T88V Device:<nil>}";
  core_.Then(Op::Update, {500, "{}"});
  {
    test::LogCapture log;
    ASSERT_TRUE(handleUsbReport(state_, reported(removed))) << "the loop goes on";
    EXPECT_EQ(core_.Calls(Op::Update), 0) << "the report asks the back end nothing";
    (void)syncStatuses(state_, 0ms);
    const std::string refused = "updating peripheral 04b8:0202: got non-2xx response code: 500";
    EXPECT_EQ(test::LoggedMessages(log.Text()),
              (std::vector<std::string>{recordLine, refused, refused,
                                        "[api][remove] failed to update peripheral 04b8:0202"}));
    EXPECT_EQ(core_.Calls(Op::Update), 1);
  }
  test::LogCapture log;
  (void)syncStatuses(state_, 0ms);
  EXPECT_EQ(core_.Calls(Op::Update), 2);
  (void)syncStatuses(state_, 0ms);
  EXPECT_EQ(core_.Calls(Op::Update), 2) << "taken: nothing differs";
  EXPECT_EQ(test::LoggedMessages(log.Text()),
            std::vector<std::string>{"Sending 1 status update held while Vemo Core was unhealthy"});
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(Served, AnAddedPeripheralIsRegisteredOnceServedAndReported) {
  core_.Standing(Op::Register,
                 {201, R"({"quorvelPeripheralUid":"p-9","quorvelUid":"q","identifier":"i",)"
                       R"("name":"n","status":"AVAILABLE","type":"RECEIPT_PRINTER"})"});
  const auto added = printer("add");
  test::LogCapture log;
  ASSERT_TRUE(handleUsbReport(state_, reported(added)));
  EXPECT_EQ(core_.Calls(Op::Register), 1);
  EXPECT_EQ(core_.Calls(Op::Update), 0);
  (void)syncStatuses(state_, 0ms);
  EXPECT_EQ(core_.Calls(Op::Update), 1);
  EXPECT_EQ(state_.Config().Peripherals, std::vector<std::string>{"04b80202"});
  EXPECT_NE(conf().find("QUORVEL_PERIPHERALS=04b80202\n"), std::string::npos) << conf();
  const auto connection = state_.MessageQueueConnection();
  EXPECT_TRUE(test::Eventually(
      [&] { return box::IsConnectedToMessageQueue(connection, added->MessageQueueName()); }));

  // Plugged in again: known by its key, not posted again; unplugged, its update the back end
  // answers with 404 posts it once more without a second key.
  const auto again = printer("add");
  ASSERT_TRUE(handleUsbReport(state_, reported(again)));
  EXPECT_EQ(core_.Calls(Op::Register), 1);
  (void)syncStatuses(state_, 0ms);
  EXPECT_EQ(core_.Calls(Op::Update), 1) << "nothing differs";
  core_.Then(Op::Update, {404, "{}"});
  ASSERT_TRUE(state_.Peripherals().RemoveAsGone(added));
  ASSERT_TRUE(state_.Peripherals().RemoveAsGone(again));
  (void)syncStatuses(state_, 0ms);
  EXPECT_EQ(core_.Calls(Op::Register), 2);
  EXPECT_EQ(core_.Calls(Op::Update), 3);
  EXPECT_EQ(state_.Config().Peripherals, std::vector<std::string>{"04b80202"});
  const std::string recordLine = "{Event:add QuorvelUid:" + box_.QuorvelId +
                                 " PeripheralUid:" + added->PeripheralUid +
                                 " VendorId:04b8 ProductId:0202 Type:RECEIPT_PRINTER "
                                 "Status:AVAILABLE Name:EPSON - TM-T88V Device:<nil>}";
  EXPECT_EQ(
      test::LoggedMessages(log.Text()),
      (std::vector<std::string>{recordLine, "Open queue: " + added->MessageQueueName(), recordLine,
                                "updating peripheral 04b8:0202: got non-2xx response code: 404"}));
}

// The cycle's health check takes its time (a back end that hangs would hold it to its bound):
// the reports that come meanwhile are served while it runs, a known drawer's queue opened at
// once; a new printer's report registers nothing on a verdict that may be stale, the cycle
// registers it once the check has passed.
TEST_F(Served, ReportsAreServedWhileTheHealthCheckRunsAndANewPeripheralWaitsForItsVerdict) {
  core_.Then(Op::Health, {200, R"({"status":"OK"})", "application/json", 3000ms});
  core_.Standing(Op::Register,
                 {201, R"({"quorvelPeripheralUid":"p-9","quorvelUid":"q","identifier":"i",)"
                       R"("name":"n","status":"AVAILABLE","type":"RECEIPT_PRINTER"})"});
  auto known = std::make_shared<peripheral::Peripheral>(*printer("remove"));
  known->VendorId = "06e5";
  known->ProductId = "0001";
  known->PeripheralUid = known->Uid();
  known->Type = "CASH_DRAWER";
  state_.UpdateConfig([&](config::Config& c) { c.Peripherals = {known->ConfigKey()}; });
  const auto connection = state_.MessageQueueConnection();
  const int checks = core_.Calls(Op::Health);

  // Both plugged in once the check has gone out, as the monitor lists and reports them.
  std::shared_ptr<const peripheral::Peripheral> added;
  bool servedDuring = false, checkDuring = false;
  int registeredDuring = -1;
  std::thread usbEvents([&] {
    ASSERT_TRUE(test::Eventually([&] { return core_.Calls(Op::Health) > checks; }));
    state_.Peripherals().Add(known, nullptr);
    added = printer("add");
    state_.RecordUsbReport({known, std::string(peripheral::kEventAdd)});
    state_.RecordUsbReport({added, std::string(peripheral::kEventAdd)});
    servedDuring = test::Eventually(
        [&] { return box::IsConnectedToMessageQueue(connection, known->MessageQueueName()); },
        2000ms);
    registeredDuring = core_.Calls(Op::Register);
    checkDuring = state_.HealthCheckRunning();
  });
  test::LogCapture quiet;
  EXPECT_EQ(checkState(state_, Timing{}), CycleEnd::Serving);
  usbEvents.join();
  ASSERT_TRUE(added);
  EXPECT_TRUE(servedDuring) << "the known drawer's queue opened while the check ran";
  EXPECT_TRUE(checkDuring) << "seen before the check's answer";
  EXPECT_EQ(registeredDuring, 0) << "nothing posted before the verdict";
  EXPECT_EQ(core_.Calls(Op::Register), 1) << "the new printer, by the cycle after the check";
  EXPECT_TRUE(box::IsConnectedToMessageQueue(connection, added->MessageQueueName()));
  EXPECT_EQ(state_.Config().Peripherals,
            (std::vector<std::string>{known->ConfigKey(), added->ConfigKey()}));
}

// A key that cannot be stored (here "quorvel.conf" cannot be replaced: a directory stands in its
// place) is no registration: the failure is given and the write's error logged once, while the
// peripheral, posted once, is served with its key kept in memory until the next write.
TEST_F(Served, APeripheralWhoseKeyCannotBeStoredIsServedWithTheKeyInMemory) {
  core_.Standing(Op::Register,
                 {201, R"({"quorvelPeripheralUid":"p-9","quorvelUid":"q","identifier":"i",)"
                       R"("name":"n","status":"AVAILABLE","type":"RECEIPT_PRINTER"})"});
  std::filesystem::remove(dir_.Path() / "quorvel.conf");
  std::filesystem::create_directory(dir_.Path() / "quorvel.conf");
  const auto added = printer("add");
  {
    test::LogCapture log;
    const auto registered = registerPeripheral(state_, *added, /*logFailure=*/true);
    ASSERT_FALSE(registered) << "reported as registered: " << static_cast<int>(*registered);
    EXPECT_NE(registered.error().Code(), ErrorCode::ConfigLoad) << registered.error().Text();
    EXPECT_TRUE(log.Contains("Cannot write quorvel.conf: ")) << log.Text();
    EXPECT_TRUE(log.Contains("; keeping the change in memory\n")) << log.Text();
  }
  EXPECT_EQ(core_.Calls(Op::Register), 1);
  EXPECT_EQ(state_.Config().Peripherals, std::vector<std::string>{"04b80202"});
  EXPECT_TRUE(state_.ConfigUnsaved());

  // Plugged in: known by the key in memory, not posted again, served and reported; the cycle
  // goes on serving it.
  test::LogCapture log;
  ASSERT_TRUE(handleUsbReport(state_, reported(added)));
  (void)syncStatuses(state_, 0ms);
  EXPECT_EQ(core_.Calls(Op::Register), 1);
  EXPECT_EQ(core_.Calls(Op::Update), 1);
  const auto connection = state_.MessageQueueConnection();
  EXPECT_TRUE(test::Eventually(
      [&] { return box::IsConnectedToMessageQueue(connection, added->MessageQueueName()); }));
  EXPECT_EQ(checkState(state_, Timing{}), CycleEnd::Serving);
  EXPECT_EQ(core_.Calls(Op::Register), 1);
  EXPECT_EQ(log.Text().find("Cannot write quorvel.conf"), std::string::npos)
      << "logged once while it lasts: " << log.Text();
}

// The type of the box's queues comes from ".env" or the environment, like the back end's URL, and
// never goes into "quorvel.conf"; a value the daemon does not know is said and classic used.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(QueueTypeSetting, ComesFromDotEnvOrTheEnvironmentAndNeverGoesIntoTheConfigFile) {
  struct Case {
    const char* what;
    std::optional<std::string> environment;  // QUORVEL_QUEUE_TYPE in the process environment
    std::optional<std::string> dotEnv;       // ... in ".env"
    const char* type;
    const char* line;  // logged at the dial, or empty
  };
  const Case cases[] = {
      {"not set", std::nullopt, std::nullopt, "classic", ""},
      {"environment", "quorum", std::nullopt, "quorum", ""},
      {".env, any letter case", std::nullopt, "Quorum", "quorum", ""},
      {".env over the environment", "quorum", "classic", "classic", ""},
      {"unknown", std::nullopt, "stream", "classic",
       "QUORVEL_QUEUE_TYPE: unknown queue type 'stream' (\"classic\" or \"quorum\"); declaring "
       "classic queues"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::PerOperationCore core;
    test::TempDir dir;
    config::Config box;
    box.QuorvelId = test::UniqueName("qtype");
    box.Identifier = "dev-1";
    box.ActivationCode = "AB12CD";
    box.ConnectionString = test::Broker().amqpUrl;
    box.Token = "tok-1";
    ASSERT_TRUE(config::CreateConfig(dir.Path()));
    ASSERT_TRUE(config::WriteConfig(box, dir.Path()));
    if (c.dotEnv) dir.WriteFile(".env", std::string(kQueueTypeVariable) + "=" + *c.dotEnv + "\n");
    config::Environment environment{{"QUORVEL_CORE_API_URL", core.Url()}};
    if (c.environment) environment[kQueueTypeVariable] = *c.environment;
    ProcessState state{environment, dir.Path()};
    ASSERT_TRUE(reloadConfig(state));

    test::LogCapture log;
    EXPECT_EQ(checkState(state, Timing{}), CycleEnd::Serving);
    const std::string queue = config::BoxQueueName(box.QuorvelId);
    ASSERT_TRUE(test::Eventually([&] { return isQuorvelConnectedToMessageQueue(state); }));
    auto described = test::DescribeQueue(queue);
    ASSERT_TRUE(described) << described.error().Text();
    EXPECT_EQ(described->type, c.type);
    EXPECT_TRUE(described->durable);
    if (*c.line != '\0') {
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
    EXPECT_EQ(dir.ReadFile("quorvel.conf").find(kQueueTypeVariable), std::string::npos);
    auto client = test::RequestClient::Connect(test::Broker().amqpUrl);
    ASSERT_TRUE(client) << client.error().Text();
    auto reply = (*client)->Call(queue, "version", 10s);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->body, config::kVersion);
    EXPECT_TRUE((*client)->Delete(queue));
  }
}

}  // namespace
}  // namespace quorvel::agent
