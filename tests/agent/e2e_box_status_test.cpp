// "status" on the box queue through the real daemon: what a fleet's operators learn of a box
// without going there (the same document as the status snapshot), that it never holds a secret
// or a print's bytes, that it comes at once while a print holds the printer, and
// `quorvelctl doctor --remote` reading it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "secrets.hpp"

namespace quorvel::test {
namespace {

// The bytes of a customer's receipt: never in what the box tells.
const std::string kReceipt = "RECEIPT 4711 Kaffee 2.80 EUR\n";

class BoxStatusEndToEnd : public BoxFixture {
 protected:
  // The box's answer to "status", parsed (null when it is not JSON); the raw reply in `raw`.
  nlohmann::json status(const std::string& uid, RequestClient::Reply* raw = nullptr) {
    auto reply = client_->Call(uid + "-quorvel", "status", 10s);
    if (!reply) {
      ADD_FAILURE() << "status: " << reply.error().Text();
      return nullptr;
    }
    if (raw != nullptr) *raw = *reply;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  std::string snapshotText() const { return ReadFile((dir_.Path() / "box/status.json").string()); }
};

// The entry of the peripheral with that vendor id, or null.
nlohmann::json peripheralOf(const nlohmann::json& status, const std::string& vendorId) {
  if (!status.is_object() || !status["peripherals"].is_array()) return nullptr;
  for (const auto& entry : status["peripherals"]) {
    if (entry["vendorId"] == vendorId) return entry;
  }
  return nullptr;
}

// The keys of an object and of the objects within it, as paths ("backEnd.healthy").
std::set<std::string> keysOf(const nlohmann::json& value, const std::string& prefix = "") {
  std::set<std::string> keys;
  if (!value.is_object()) return keys;
  for (const auto& [key, inner] : value.items()) {
    keys.insert(prefix + key);
    for (auto& deeper : keysOf(inner, prefix + key + "."))
      keys.insert(deeper);
  }
  return keys;
}

TEST_F(BoxStatusEndToEnd, TellsTheBoxAsTheSnapshotDoesAndNeverASecretOrABody) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n0a5f:011c\n");
  Daemon daemon(dir_, backend);
  // The label printer's node cannot be opened (as one left root-only by udev).
  const std::string uid =
      serve(daemon, backend, {"receipt-printer", "cash-drawer", "label-printer unopenable"},
            {"-04b8-0202", "-06e5-0001"});
  ASSERT_FALSE(uid.empty());
  const std::string printerQueue = uid + "-04b8-0202", drawerQueue = uid + "-06e5-0001";
  EXPECT_EQ(call(printerQueue, kReceipt), "OK");
  EXPECT_EQ(call(drawerQueue, "status"), "closed");
  daemon.Control("port 2 20");  // out of paper
  EXPECT_EQ(call(printerQueue, kReceipt), "NOT OK");

  RequestClient::Reply raw;
  nlohmann::json answer;
  ASSERT_TRUE(Eventually([&] {
    answer = status(uid, &raw);
    const auto printer = peripheralOf(answer, "04b8");
    const auto drawer = peripheralOf(answer, "06e5");
    return printer.is_object() && drawer.is_object() && printer["served"] == true &&
           drawer["served"] == true && drawer["lastCommand"] == "status" &&
           !answer["usb"]["unusable"].empty();
  })) << answer.dump(2)
      << daemon.Log();
  EXPECT_EQ(raw.contentType, "application/json");

  // Who and where it is, since when.
  EXPECT_EQ(answer["process"]["version"], "v.2.0.0");
  EXPECT_FALSE(answer["process"]["platform"]["system"].get<std::string>().empty());
  EXPECT_FALSE(answer["process"]["platform"]["machine"].get<std::string>().empty());
  EXPECT_GE(answer["process"]["uptimeSeconds"].get<long long>(), 0);
  EXPECT_TRUE(answer["process"]["startedAt"].is_string());
  EXPECT_TRUE(answer["writtenAt"].is_string());
  // Its enrolment, the back end and the broker.
  EXPECT_EQ(answer["enrolment"]["stage"], "enrolled");
  EXPECT_EQ(answer["enrolment"]["boxUid"], uid);
  EXPECT_EQ(answer["backEnd"]["healthy"], true);
  EXPECT_FALSE(answer["backEnd"]["checkedAt"].get<std::string>().empty());
  EXPECT_EQ(answer["broker"]["state"], "connected");
  // The printer: out of paper, when that was read, its last command without its bytes.
  const auto printer = peripheralOf(answer, "04b8");
  EXPECT_EQ(printer["queue"], printerQueue);
  EXPECT_EQ(printer["printer"]["readiness"], "out of paper");
  EXPECT_EQ(printer["printer"]["canPrint"], false);
  EXPECT_FALSE(printer["printer"]["readAt"].get<std::string>().empty());
  EXPECT_EQ(printer["lastCommand"], "print " + std::to_string(kReceipt.size()) + " bytes");
  EXPECT_EQ(printer["lastResult"], "NOT OK");
  EXPECT_FALSE(printer["lastCommandAt"].get<std::string>().empty());
  EXPECT_FALSE(printer["lastCommandError"].get<std::string>().empty());
  const auto drawer = peripheralOf(answer, "06e5");
  EXPECT_EQ(drawer["queue"], drawerQueue);
  EXPECT_EQ(drawer["lastResult"], "closed");
  // The device it cannot open, and why.
  const auto& unusable = answer["usb"]["unusable"][0];
  EXPECT_EQ(unusable["id"], "0a5f:011c");
  EXPECT_FALSE(unusable["error"].get<std::string>().empty());
  EXPECT_EQ(peripheralOf(answer, "0a5f"), nullptr);
  // The working directory.
  EXPECT_EQ(answer["configFile"]["writable"], true);
  EXPECT_EQ(answer["allowList"]["entries"].size(), 3u);
  EXPECT_EQ(answer["peripheralsLeftOut"], 0);

  // The snapshot is the same document: the same keys, the same facts.
  nlohmann::json snapshot;
  ASSERT_TRUE(Eventually([&] {
    snapshot = nlohmann::json::parse(snapshotText(), nullptr, false);
    const auto said = peripheralOf(snapshot, "04b8");
    return said.is_object() && said["printer"]["readiness"] == "out of paper" &&
           peripheralOf(snapshot, "06e5")["lastCommand"] == "status" &&
           !snapshot["usb"]["unusable"].empty();
  })) << snapshotText();
  EXPECT_EQ(keysOf(snapshot), keysOf(answer));
  EXPECT_EQ(snapshot["enrolment"], answer["enrolment"]);
  EXPECT_EQ(snapshot["usb"]["unusable"], answer["usb"]["unusable"]);
  EXPECT_EQ(peripheralOf(snapshot, "06e5"), drawer);

  // Never a secret, never a print's bytes: the snapshot's own rules, on the raw reply.
  auto secrets = BoxSecrets(backend, {});
  secrets.push_back("Kaffee");
  EXPECT_TRUE(HoldsNoSecret(raw.body, secrets));
  EXPECT_TRUE(HoldsNoSecret(snapshotText(), secrets));

  // Every other request keeps its answer.
  EXPECT_EQ(call(uid + "-quorvel", "version"), "v.2.0.0\n");
  for (const char* request : {"Status", "status\n", "", " status", "STATUS"}) {
    auto reply = client_->Call(uid + "-quorvel", request, 10s);
    ASSERT_TRUE(reply) << "[" << request << "] " << reply.error().Text();
    EXPECT_EQ(reply->body, "unknown action") << "[" << request << "]";
    EXPECT_EQ(reply->contentType, "text/plain") << "[" << request << "]";
  }
}

// A print held on the printer (it takes nothing) keeps its own queue's thread; the box queue
// answers at once meanwhile, and the print still ends as it would.
TEST_F(BoxStatusEndToEnd, AnswersWithinASecondWhileAPrintIsHeld) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string printerQueue = uid + "-04b8-0202";
  ASSERT_TRUE(status(uid).is_object());

  daemon.Control("mode 2 hang");
  // The reply memory notes a print's start once the handler holds the printer, right before the
  // first byte: a journal that grows tells that the print is in its transfer now.
  const auto journals = [&] {
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& file : std::filesystem::directory_iterator(dir_.Path() / "box")) {
      if (file.path().filename().string().rfind("quorvel-replies-", 0) == 0)
        sizes[file.path().filename().string()] = file.file_size();
    }
    return sizes;
  };
  const auto before = journals();
  auto printing = RequestClient::Connect(Broker().amqpUrl);
  ASSERT_TRUE(printing) << printing.error().Text();
  ASSERT_TRUE((*printing)->Send({printerQueue, kReceipt, std::string("held print")}));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [name, size] : journals()) {
      const auto found = before.find(name);
      if (found == before.end() || size > found->second) return true;
    }
    return false;
  })) << daemon.Log();

  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    RequestClient::Reply raw;
    const nlohmann::json answer = status(uid, &raw);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.is_object()) << raw.body;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_EQ(answer["enrolment"]["stage"], "enrolled");
  }
  auto early = (*printing)->NextReply(100ms);
  EXPECT_FALSE(early) << "the print was not held: " << early->body;

  daemon.Control("finish 2");
  auto printed = (*printing)->NextReply(40s);
  ASSERT_TRUE(printed) << printed.error().Text() << daemon.Log();
  EXPECT_EQ(printed->correlationId, "held print");
}

// The operator's view of a box through the broker: the doctor's checks on its answer.
TEST_F(BoxStatusEndToEnd, DoctorRemoteJudgesTheBoxThroughTheBroker) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n0a5f:011c\n");
  Daemon daemon(dir_, backend);
  const std::string uid =
      serve(daemon, backend, {"receipt-printer", "label-printer unopenable"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  daemon.Control("port 2 20");
  EXPECT_EQ(call(uid + "-04b8-0202", kReceipt), "NOT OK");
  ASSERT_TRUE(daemon.WaitForLog("Cannot use the USB device 0a5f:011c")) << daemon.Log();

  const auto doctor = [&](std::vector<std::string> args) {
    static int serial = 0;
    const std::string out = (dir_.Path() / ("remote" + std::to_string(++serial) + ".out")).string();
    Command command;
    command.argv = {QUORVELCTL_BINARY, "doctor", "--url", Broker().amqpUrl, "--timeout", "5"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.log = out;
    Child child(std::move(command));
    const int status = child.WaitExit(30s).value_or(-1);
    return std::make_pair(status, ReadFile(out));
  };
  const auto verdict = [](const nlohmann::json& report, const std::string& check) {
    for (const auto& line : report["checks"])
      if (line["check"] == check)
        return line["verdict"].get<std::string>() + ": " + line["detail"].get<std::string>();
    return std::string();
  };

  nlohmann::json report;
  std::pair<int, std::string> run;
  ASSERT_TRUE(Eventually([&] {
    run = doctor({"--remote", uid, "--json"});
    report = nlohmann::json::parse(run.second, nullptr, false);
    return report.is_object() && verdict(report, "device 0a5f:011c").rfind("problem", 0) == 0 &&
           verdict(report, "device 04b8:0202").find("out of paper") != std::string::npos;
  })) << run.second
      << daemon.Log();
  EXPECT_EQ(run.first, 2) << run.second;
  EXPECT_EQ(verdict(report, "daemon").rfind("ok", 0), 0u) << run.second;
  EXPECT_EQ(verdict(report, "enrolment").rfind("ok", 0), 0u) << run.second;
  EXPECT_EQ(verdict(report, "broker").rfind("ok", 0), 0u) << run.second;
  EXPECT_EQ(verdict(report, "device 04b8:0202").rfind("warning", 0), 0u) << run.second;
  EXPECT_EQ(verdict(report, "configuration"), "") << "the box's files are not looked at";
  EXPECT_EQ(report["dir"], "box " + uid);

  // The readable report, and no secret in either.
  const auto human = doctor({"--remote", uid});
  EXPECT_EQ(human.first, 2) << human.second;
  EXPECT_NE(human.second.find("quorvel doctor: box " + uid), std::string::npos) << human.second;
  EXPECT_NE(human.second.find("printer out of paper"), std::string::npos) << human.second;
  const auto secrets = BoxSecrets(backend, {});
  EXPECT_TRUE(HoldsNoSecret(run.second, secrets));
  EXPECT_TRUE(HoldsNoSecret(human.second, secrets));

  // A box nobody serves: no answer within the bound.
  const auto nobody = doctor({"--remote", "qv-nobody", "--timeout", "1"});
  EXPECT_EQ(nobody.first, 3) << nobody.second;
}

}  // namespace
}  // namespace quorvel::test
