// The daemon end to end at the drawer on a receipt printer's kick connector: "drawer-open" and
// "drawer-status" by the request's AMQP type, the pulses the emulated printer takes apart from
// its paper, the switch it shows in DLE EOT 1, and the settings that name the drawers.

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

constexpr const char* kQueueSuffix = "-04b8-0202";
constexpr const char* kRealtimePulse = "1014010001";  // DLE DC4 1, pin 2, 100 ms
constexpr const char* kBufferedPulse = "1b700032fa";  // ESC p, pin 2, 100 ms on, 500 ms off
constexpr const char* kReady = "12121212";
constexpr const char* kOutOfPaper = "1a32127e";

class KickDrawer : public BoxFixture {
 protected:
  // Sends one request with the AMQP type `type` (none when empty); gives its correlation id.
  std::string send(const std::string& queue, const std::string& type, const std::string& body,
                   std::optional<std::string> messageId = std::nullopt) {
    const std::string id = "kick-" + std::to_string(++sequence_);
    RequestClient::Request request{queue, body, id, true, std::move(messageId)};
    if (!type.empty()) request.type = type;
    EXPECT_TRUE(client_->Send(request));
    return id;
  }

  // The replies to the requests `ids`, in their order.
  std::vector<RequestClient::Reply> await(const std::vector<std::string>& ids) {
    std::map<std::string, RequestClient::Reply> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
      auto reply = client_->NextReply(1s);
      if (reply && reply->correlationId) got[*reply->correlationId] = *reply;
    }
    std::vector<RequestClient::Reply> replies;
    for (const std::string& id : ids) {
      if (got.count(id) == 0) ADD_FAILURE() << id << ": no reply";
      replies.push_back(got[id]);
    }
    return replies;
  }

  RequestClient::Reply ask(const std::string& queue, const std::string& type,
                           const std::string& body = "",
                           std::optional<std::string> messageId = std::nullopt) {
    return await({send(queue, type, body, std::move(messageId))}).front();
  }

  static std::string outcome(const RequestClient::Reply& reply) {
    const auto found = reply.headers.find("quorvel-outcome");
    if (found == reply.headers.end()) return "<none>";
    return std::get<std::string>(found->second);
  }

  // The pulses the printer took: each its hex, "+" when it came inside a transfer still open (a
  // job), "*" when the printer did not execute it.
  std::vector<std::string> pulses(const Daemon& daemon) {
    std::istringstream reply(daemon.Control("pulses 2"));
    size_t count = 0;
    reply >> count;
    std::vector<std::string> taken;
    for (std::string word; reply >> word;) {
      const size_t at = word.find('@');
      std::string flags;
      for (char c : word.substr(at + 1)) {
        if (c == '+' || c == '*') flags += c;
      }
      taken.push_back(word.substr(0, at) + flags);
    }
    EXPECT_EQ(taken.size(), count);
    return taken;
  }

  // The writes recorded before each pulse.
  std::vector<size_t> pulsePlaces(const Daemon& daemon) {
    std::istringstream reply(daemon.Control("pulses 2"));
    size_t count = 0;
    reply >> count;
    std::vector<size_t> places;
    for (std::string word; reply >> word;)
      places.push_back(std::stoul(word.substr(word.find('@') + 1)));
    return places;
  }

  nlohmann::json kickDrawerSaid() { return firstSaid("kickDrawer"); }

  int sequence_ = 0;
};

// How one "drawer-open" goes, by the printer and the drawer: its reply and the pulses it took.
struct OpenCase {
  const char* what;
  const char* kick;      // the connector's options (usbemu "kick")
  const char* realtime;  // DLE EOT 1 to 4
  const char* port;      // GET_PORT_STATUS
  const char* reply;
  std::vector<std::string> pulses;
};

TEST_F(KickDrawer, DrawerOpenPulsesUntilTheSwitchReadsOpenAndGivesUpAfterTheBound) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("QUORVEL_KICK_DRAWERS", "04B8:0202");
  const std::string uid = serve(daemon, backend, {"receipt-printer kick"}, {kQueueSuffix});
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(daemon.WaitForLog("Kick-port drawers: 04b8:0202; open when pin 3 is low"))
      << daemon.Log();
  const std::string queue = uid + kQueueSuffix;
  const std::string dc4 = kRealtimePulse, escp = kBufferedPulse;

  const std::vector<OpenCase> cases{
      {"a ready printer", "", kReady, "18", "OK", {dc4}},
      // The real-time pulse works while the printer cannot print; ESC p would wait in it.
      {"a printer out of paper", "", kOutOfPaper, "20", "OK", {dc4}},
      {"a drawer that opens at the second pulse", "shut=1", kReady, "18", "OK", {dc4, escp}},
      {"a drawer that never opens", "shut=99", kReady, "18", "NOT OK", {dc4, escp, dc4}},
      {"an older printer that ignores DLE DC4",
       "dc4=ignored",
       kReady,
       "18",
       "OK",
       {dc4 + "*", escp}},
      {"an older printer out of paper",
       "dc4=ignored",
       kOutOfPaper,
       "20",
       "NOT OK",
       {dc4 + "*", dc4 + "*", dc4 + "*"}},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.Control(std::string("kick 2 ") + c.kick);
    daemon.Control(std::string("realtime 2 ") + c.realtime);
    daemon.Control(std::string("port 2 ") + c.port);
    const size_t before = pulses(daemon).size();
    const size_t writes = daemon.Writes("2").size();
    const auto started = std::chrono::steady_clock::now();
    const RequestClient::Reply reply = ask(queue, "drawer-open", "never printed");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(outcome(reply), "done");
    const std::vector<std::string> now = pulses(daemon);
    EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<long>(before), now.end()),
              c.pulses);
    EXPECT_EQ(daemon.Writes("2").size(), writes) << "a pulse or the body landed on paper";
    // Given up only after the switch was read for its bound after each pulse.
    if (std::string(c.reply) == "NOT OK") {
      EXPECT_GE(took, 3 * 600ms);
    }
  }

  // The snapshot, the box's "status" and the doctor show the drawer and the last "drawer-open".
  daemon.Control("kick 2");
  daemon.Control("realtime 2 12121212");
  daemon.Control("port 2 18");
  EXPECT_EQ(ask(queue, "drawer-open").body, "OK");
  ASSERT_TRUE(Eventually([&] {
    const nlohmann::json said = kickDrawerSaid();
    return said.is_object() && said.value("state", "") == "open" &&
           said.value("lastOpenResult", "") == "OK" && said.value("lastOpenPulses", 0) == 1;
  })) << kickDrawerSaid().dump();
  EXPECT_NE(kickDrawerSaid().value("since", ""), "");
  EXPECT_NE(kickDrawerSaid().value("lastOpenAt", ""), "");
  const auto box = client_->Call(uid + "-quorvel", "status", 10s);
  ASSERT_TRUE(box) << box.error().Text();
  const auto status = nlohmann::json::parse(box->body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["peripherals"][0]["kickDrawer"]["state"], "open") << box->body;
  const std::string said = doctor(daemon);
  EXPECT_NE(said.find("kick-port drawer open (since "), std::string::npos) << said;
  EXPECT_NE(said.find("last drawer-open -> \"OK\" after 1 pulse(s)"), std::string::npos) << said;

  // A printer that does not answer DLE EOT cannot tell its switch: one pulse, and "OK" once it
  // went, as a USB drawer answers (this drawer stays shut: the box cannot know).
  daemon.Control("kick 2 shut=99");
  daemon.Control("dleeot 2 never");
  const size_t before = pulses(daemon).size();
  const RequestClient::Reply blind = ask(queue, "drawer-open");
  EXPECT_EQ(blind.body, "OK");
  EXPECT_EQ(outcome(blind), "done");
  EXPECT_EQ(pulses(daemon).size(), before + 1);
  EXPECT_EQ(ask(queue, "drawer-status").body, "") << "a switch it cannot read";
  EXPECT_TRUE(Eventually([&] { return kickDrawerSaid().value("state", "") == "unknown"; }));
}

// A retried "drawer-open" is answered from the reply memory; "drawer-status" is read anew each
// time; a request without the type, or with another, is a print whatever its body; a pulse
// waits for the print job in hand; a USB drawer's queue answers either type empty.
TEST_F(KickDrawer, TypedRequestsAreKeptApartFromPrints) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("QUORVEL_KICK_DRAWERS", "all");
  const std::string uid =
      serve(daemon, backend, {"receipt-printer kick", "cash-drawer"}, {kQueueSuffix, "-06e5-0001"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + kQueueSuffix;

  for (const char* type : {"drawer-open", "drawer-status"}) {
    const RequestClient::Reply reply = ask(uid + "-06e5-0001", type, "open");
    EXPECT_EQ(reply.body, "") << type;
    EXPECT_EQ(outcome(reply), "not-done") << type;
  }
  EXPECT_TRUE(daemon.Writes("3").empty()) << "the USB drawer opened";

  EXPECT_EQ(ask(queue, "drawer-open", "", "till-1").body, "OK");
  daemon.Control("drawer 2 closed");
  const RequestClient::Reply again = ask(queue, "drawer-open", "", "till-1");
  EXPECT_EQ(again.body, "OK");
  EXPECT_EQ(outcome(again), "done");
  EXPECT_EQ(pulses(daemon), std::vector<std::string>{kRealtimePulse}) << "the retry pulsed again";

  // Read-only: the same message id reads the switch again.
  EXPECT_EQ(ask(queue, "drawer-status", "", "look-1").body, "closed");
  daemon.Control("drawer 2 open");
  EXPECT_EQ(ask(queue, "drawer-status", "", "look-1").body, "open");

  // Nothing is decided from the body: without the type, or with another, it is printed.
  const size_t pulsesBefore = pulses(daemon).size();
  EXPECT_EQ(ask(queue, "", "drawer-open").body, "OK");
  EXPECT_EQ(ask(queue, "Drawer-Open", "drawer-status").body, "OK");
  const std::vector<std::string> writes = daemon.Writes("2");
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2], Hex("drawer-open"));
  EXPECT_EQ(writes.back(), Hex("drawer-status"));
  EXPECT_EQ(pulses(daemon).size(), pulsesBefore);

  // A job the printer takes slowly: the pulse asked for meanwhile comes after its last byte.
  daemon.Control("kick 2");
  daemon.Control("rate 2 4000");
  // Not of whole packets: its last one ends the transfer.
  const std::string job(8003, 'x');
  const std::string printing = send(queue, "", job);
  const std::string kicking = send(queue, "drawer-open", "");
  const std::vector<RequestClient::Reply> replies = await({printing, kicking});
  EXPECT_EQ(replies[0].body, "OK");
  EXPECT_EQ(replies[1].body, "OK");
  daemon.Control("rate 2 0");
  const std::vector<std::string> all = daemon.Writes("2");
  ASSERT_EQ(all.size(), writes.size() + 1);
  EXPECT_EQ(all.back(), Hex(job));
  const std::vector<std::string> taken = pulses(daemon);
  ASSERT_EQ(taken.size(), pulsesBefore + 1);
  EXPECT_EQ(taken.back(), kRealtimePulse) << "the pulse landed inside the job";
  EXPECT_EQ(pulsePlaces(daemon).back(), all.size()) << "the pulse came before the job's end";
}

// The switch by DLE EOT 1 bit 0x04, with the drawer wired either way and the setting saying so.
struct PolarityCase {
  const char* what;
  const char* setting;  // QUORVEL_KICK_DRAWER_OPEN; empty: unset
  const char* wiring;   // the emulated drawer's
};

void PrintTo(const PolarityCase& row, std::ostream* out) {
  *out << row.what;
}

class KickDrawerPolarity : public KickDrawer, public ::testing::WithParamInterface<PolarityCase> {};

TEST_P(KickDrawerPolarity, DrawerStatusFollowsTheSwitch) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("QUORVEL_KICK_DRAWERS", "04b8:0202");
  if (*GetParam().setting != '\0') daemon.SetEnv("QUORVEL_KICK_DRAWER_OPEN", GetParam().setting);
  const std::string uid = serve(daemon, backend, {"receipt-printer kick"}, {kQueueSuffix});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + kQueueSuffix;
  daemon.Control(std::string("kick 2 ") + GetParam().wiring);
  for (const char* state : {"closed", "open", "closed", "open"}) {
    daemon.Control(std::string("drawer 2 ") + state);
    const RequestClient::Reply reply = ask(queue, "drawer-status", "");
    EXPECT_EQ(reply.body, state);
    EXPECT_EQ(outcome(reply), "done");
  }
  EXPECT_TRUE(pulses(daemon).empty()) << "a read pulsed the drawer";
}

INSTANTIATE_TEST_SUITE_P(Wiring, KickDrawerPolarity,
                         ::testing::Values(PolarityCase{"OpenLowByDefault", "", "open=low"},
                                           PolarityCase{"OpenHigh", "high", "open=high"}),
                         [](const auto& row) { return std::string(row.param.what); });

// Without a drawer named, or with a setting the box cannot read, both requests get an empty
// reply and the printer is not touched.
struct UnsetCase {
  const char* what;
  const char* envFile;  // box/.env
  std::vector<std::string> logged;
};

void PrintTo(const UnsetCase& row, std::ostream* out) {
  *out << row.what;
}

class KickDrawerUnset : public KickDrawer, public ::testing::WithParamInterface<UnsetCase> {};

TEST_P(KickDrawerUnset, RequestsGetEmptyRepliesAndTouchNothing) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  // Beside the back end's URL, which the daemon's harness wrote there.
  std::ofstream(dir_.Path() / "box" / ".env", std::ios::app) << GetParam().envFile;
  const std::string uid = serve(daemon, backend, {"receipt-printer kick"}, {kQueueSuffix});
  ASSERT_FALSE(uid.empty());
  for (const std::string& line : GetParam().logged)
    EXPECT_TRUE(daemon.WaitForLog(line)) << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("Kick-port drawers:"), 0u);
  const std::string queue = uid + kQueueSuffix;
  const int requests = std::stoi(daemon.Control("requests 2"));
  for (const char* type : {"drawer-open", "drawer-status"}) {
    const RequestClient::Reply reply = ask(queue, type, "x");
    EXPECT_EQ(reply.body, "") << type;
    EXPECT_EQ(outcome(reply), "not-done") << type;
  }
  EXPECT_TRUE(pulses(daemon).empty());
  EXPECT_TRUE(daemon.Writes("2").empty());
  EXPECT_EQ(std::stoi(daemon.Control("requests 2")), requests);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KickDrawerUnset,
    ::testing::Values(
        UnsetCase{"Unset", "", {}},
        UnsetCase{"Bad",
                  "QUORVEL_KICK_DRAWERS=04b8\nQUORVEL_KICK_DRAWER_OPEN=sideways\n",
                  {"QUORVEL_KICK_DRAWERS: '04b8' is no vid:pid id (all, or vid:pid ids "
                   "separated by commas); no printer's drawer is kicked",
                   "QUORVEL_KICK_DRAWER_OPEN: unknown level 'sideways' (high or low); open when "
                   "pin 3 is low"}}),
    [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace quorvel::test
