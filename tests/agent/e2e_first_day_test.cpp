// The daemon end to end through a shop's bad first day: a back end that fails or holds its
// answers, a printer that stalls, a peripheral plugged in at the wrong moment, and what an older
// run left in "quorvel.conf".

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e_fixture.hpp"
#include "notify_socket.hpp"

namespace quorvel::test {
namespace {

// The lines of `log` that hold `needle`.
std::vector<std::string> linesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

int requests(const Backend& backend, const std::string& operation) {
  const auto counts = backend.State()["requests"];
  return counts.contains(operation) ? counts[operation].get<int>() : 0;
}

class FirstDay : public BoxFixture {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FirstDay, PrinterAttachedWhileTheBoxIsCreatedSlowlyIsServedOnlyUnderTheBoxUid) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  // Creating the box fails for a few cycles; the printer is seen long before it has a uid.
  backend.Post("/dev/fail?operation=PostQuorvels&status=500&count=4");
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"receipt-printer"});

  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  const std::string queue = uid + "-04b8-0202";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue)) << daemon.Log();
  EXPECT_EQ(call(queue, "first day\n"), "OK");
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }))
      << daemon.Log();

  EXPECT_EQ(requests(backend, "PostQuorvels"), 5);
  const auto box = backend.Box();
  ASSERT_EQ(box["peripherals"].size(), 1u) << box.dump(2);
  EXPECT_EQ(box["peripherals"][0]["posts"], 1);
  EXPECT_EQ(Occurrences(conf(), "04b80202"), 1u) << conf();
  // Nothing ever went by the uid-less name: not the record, not a queue, not an update.
  const std::string log = daemon.Log();
  EXPECT_EQ(log.find("PeripheralUid:-04b8-0202"), std::string::npos) << log;
  EXPECT_EQ(log.find("Open queue: -04b8-0202"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to update peripheral"), std::string::npos) << log;
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FirstDay, PeripheralAnOlderRunRegisteredWithoutTheBoxUidIsRegisteredAgain) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  // The older run: the box enrolled, the printer posted as "-04b8-0202" and its key stored.
  httplib::Client http(backend.Url().substr(0, backend.Url().size() - 1));
  auto created = http.Post("/quorvels", "{}", "application/json");
  ASSERT_TRUE(created && created->status == 200);
  const auto box = backend.Box();
  const std::string uid = box["quorvelUid"], token = box["quorvelToken"];
  auto posted =
      http.Post("/quorvels/" + uid + "/peripherals", {{"Authorization", "Bearer " + token}},
                R"({"identifier":"-04b8-0202","peripheralUid":"-04b8-0202",)"
                R"("status":"AVAILABLE","type":"RECEIPT_PRINTER"})",
                "application/json");
  ASSERT_TRUE(posted && posted->status == 200);
  std::ofstream(dir_.Path() / "box" / "quorvel.conf")
      << "QUORVEL_IDENTIFIER=" << box["deviceIdentifier"].get<std::string>() << "\n"
      << "QUORVEL_ACTIVATION_CODE=" << box["activationCode"].get<std::string>() << "\n"
      << "QUORVEL_QUORVEL_ID=" << uid << "\n"
      << "QUORVEL_CONNECTION_STRING=" << Broker().amqpUrl << "\n"
      << "QUORVEL_PERIPHERALS=04b80202\n"
      << "QUORVEL_TOKEN=" << token << "\n";
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"receipt-printer"});

  // Its first update is answered 404: it is posted under its right name and then updated.
  const std::string queue = uid + "-04b8-0202";
  ASSERT_TRUE(Eventually([&] {
    const auto record = backend.Peripheral(queue);
    return !record.is_null() && record["status"] == "AVAILABLE" && record["puts"] >= 1;
  })) << daemon.Log();
  EXPECT_EQ(call(queue, "again\n"), "OK");
  EXPECT_EQ(Occurrences(conf(), "04b80202"), 1u) << conf();
  EXPECT_EQ(daemon.CountInLog("[api][add] failed to update peripheral"), 0u) << daemon.Log();
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FirstDay, ActivationPrintoutThatStallsIsLoggedAndPrintedWholeAtTheNextCycle) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.Start({"receipt-printer stalls=1"});
  const std::string printer = "2";

  ASSERT_TRUE(daemon.WaitForLog("failed to print activation code: ")) << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return daemon.Writes(printer).size() >= 11; })) << daemon.Log();
  const std::string code = backend.Box()["activationCode"];
  const std::vector<std::string> printout{"1b40",   "1b6405", "1d2110",  Hex("Aktiveringskode"),
                                          "1b6401", "1d2130", Hex(code), "1b6401",
                                          "1b6408", "0a1b69", "1d2100"};
  EXPECT_EQ(daemon.Writes(printer), printout);

  // Printed once per run: a few more polls add nothing.
  const size_t polls = daemon.CountInLog("authorization_pending");
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending", 20s, polls + 3)) << daemon.Log();
  EXPECT_EQ(daemon.Writes(printer).size(), printout.size());
  const auto failures = linesWith(daemon.Log(), "failed to print activation code");
  ASSERT_EQ(failures.size(), 1u) << daemon.Log();
  EXPECT_NE(failures[0].find("stall"), std::string::npos) << failures[0];
  EXPECT_EQ(failures[0].find(code), std::string::npos) << "the code stays off the log";
}

// The receipt printer that fails the printout is unplugged while the box waits for approval:
// systemd hears that there is no receipt printer, and the code is not tried on it again.
TEST_F(FirstDay, ReceiptPrinterUnpluggedDuringApprovalIsNoLongerPrintedOn) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  allow("04b8:0202\n");
  NotifySocket systemd(dir_.Path() / "notify");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("NOTIFY_SOCKET", systemd.Path());
  daemon.Start();
  const std::string none = "awaiting approval (no receipt printer for the activation code)";
  ASSERT_TRUE(systemd.WaitForStatus(none)) << daemon.Log();

  // Every write stalls: the printout fails at each cycle while the printer is there.
  const std::string printer = daemon.Plug("receipt-printer stalls=100000");
  ASSERT_TRUE(daemon.WaitForLog("failed to print activation code: ", 20s, 2)) << daemon.Log();
  ASSERT_TRUE(
      systemd.WaitForStatus("awaiting approval (printing the activation code failed, retrying)"))
      << daemon.Log();

  daemon.Control("unplug " + printer);
  ASSERT_TRUE(systemd.WaitForStatus(none, 2)) << daemon.Log();
  const size_t failures = daemon.CountInLog("failed to print activation code");
  const size_t polls = daemon.CountInLog("authorization_pending");
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending", 20s, polls + 3)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("failed to print activation code"), failures) << daemon.Log();
  EXPECT_EQ(systemd.Statuses().back(), none);
}

TEST_F(FirstDay, RefusedPollsAreLoggedOncePerChangeAndNothingIsListedBeforeTheToken) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  backend.Post("/dev/fail?operation=PostQuorvelsToken&status=400&error=access_denied&count=3");
  allow("");
  Daemon daemon(dir_, backend);
  daemon.Start();

  ASSERT_TRUE(daemon.WaitForLog("authorization_pending", 20s, 2)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("access_denied"), 1u) << daemon.Log();
  backend.Post("/dev/fail?operation=PostQuorvelsToken&status=503&count=3");
  const size_t pending = daemon.CountInLog("authorization_pending");
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending", 20s, pending + 2)) << daemon.Log();
  const auto failures = linesWith(daemon.Log(), "no connection string found");
  EXPECT_EQ(failures.size(), 1u) << daemon.Log();

  // Without uid and token the status-reset loop asked nothing.
  EXPECT_EQ(requests(backend, "GetQuorvelsPeripherals"), 0);
  backend.Post("/dev/approve");
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return requests(backend, "GetQuorvelsPeripherals") >= 2; }));
  EXPECT_EQ(requests(backend, "Unauthorized"), 0);
}

TEST_F(FirstDay, StatusResetLeavesAPeripheralPluggedInWhileItsListWasOnTheWayAvailable) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string queue = backend.Box()["quorvelUid"].get<std::string>() + "-04b8-0202";

  // Known from an earlier plug-in, attached no more: the reset marks it unavailable.
  const std::string first = daemon.Plug("receipt-printer");
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }))
      << daemon.Log();
  daemon.Control("unplug " + first);
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "UNAVAILABLE"; }))
      << daemon.Log();

  // The reset's next list is held at the back end while the printer comes back and is reported.
  backend.Post("/dev/stall?seconds=120&count=1&operation=GetQuorvelsPeripherals");
  ASSERT_TRUE(Eventually([&] { return backend.State()["stall"]["waiting"] == 1; })) << daemon.Log();
  daemon.Plug("receipt-printer");
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }))
      << daemon.Log();
  const int puts = backend.Peripheral(queue)["puts"];

  // The list arrives naming the printer, which is attached by now: it is left alone.
  backend.Post("/dev/stall?seconds=0");
  ASSERT_TRUE(Eventually([&] { return backend.State()["stall"]["waiting"] == 0; }));
  std::this_thread::sleep_for(1500ms);  // several cycles; an update would follow at once
  EXPECT_EQ(backend.Peripheral(queue)["status"], "AVAILABLE") << daemon.Log();
  EXPECT_EQ(backend.Peripheral(queue)["puts"], puts);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FirstDay, RefusedStatusUpdatesAreLoggedWithTheirReasonFirst) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  // The drawer stays attached, so the status-reset loop sends no update of its own.
  daemon.Start({"cash-drawer"});
  ASSERT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + uid + "-06e5-0001")) << daemon.Log();

  struct Case {
    const char* line;  // the caller's own line
    int status;        // what the back end answers the update
    std::function<void()> act;
  };
  std::string printer;
  const std::vector<Case> cases{
      {"[api][add] failed to update peripheral 04b8:0202", 500,
       [&] { printer = daemon.Plug("receipt-printer"); }},
      {"[api][remove] failed to update peripheral 04b8:0202", 503,
       [&] { daemon.Control("unplug " + printer); }},
  };
  std::size_t resent = 0;
  for (const Case& c : cases) {
    backend.Post("/dev/fail?operation=PutQuorvelsPeripheralsDetails&match=-04b8-0202&status=" +
                 std::to_string(c.status));
    c.act();
    ASSERT_TRUE(daemon.WaitForLog(c.line)) << daemon.Log();
    // The reason twice (the update's own line, then the caller's), then the caller's line.
    const std::string log = daemon.Log();
    const std::string reason =
        "updating peripheral 04b8:0202: got non-2xx response code: " + std::to_string(c.status);
    EXPECT_EQ(linesWith(log, reason).size(), 2u) << log;
    EXPECT_LT(log.rfind(reason), log.find(c.line)) << log;
    // A refused update is due again until the back end holds the box's state: let it get there
    // before the next case arms its own refusal. (The added printer's registration said
    // "AVAILABLE" already, which the back end's list tells; the removal is sent once more.)
    ++resent;
    const char* const wanted = resent == 1 ? "AVAILABLE" : "UNAVAILABLE";
    ASSERT_TRUE(Eventually([&] {
      return backend.Peripheral(uid + "-04b8-0202")["status"] == wanted &&
             (resent == 1 || daemon.CountInLog("Sending 1 status update held") >= 1);
    })) << daemon.Log();
  }
}

}  // namespace
}  // namespace quorvel::test
