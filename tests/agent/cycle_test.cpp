// The supervision cycle in process against a scripted back end: each row gives the back end's
// answers and checks what one cycle logs, stores in "quorvel.conf" and how it ends, and then
// what the next cycle does.

#include "agent/cycle.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/config_load.hpp"
#include "agent/state.hpp"
#include "coreapi/per_operation_core.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::agent {
namespace {

using Op = test::PerOperationCore::Op;
using Answer = test::PerOperationCore::Answer;

// Nothing listens there: a dial fails at once.
constexpr const char* kDeadBroker = "amqp://guest:guest@127.0.0.1:1/";
const std::string kRefused = "connecting to 127.0.0.1:1: a socket error occurred";

// The messages of the records logged since `from`, without date and time.
std::vector<std::string> messagesSince(const test::LogCapture& log, std::size_t from) {
  return test::LoggedMessages(log.Text().substr(from));
}

// How far the box had come before the cycle.
enum class Start { Fresh, Created, Approved, Enrolled };

config::Config startingAt(Start start, const std::string& url) {
  config::Config c;
  c.CoreApiUrl = url;
  if (start == Start::Fresh) return c;
  c.Identifier = "dev-1";
  c.QuorvelId = "q1";
  c.ActivationCode = "AB12CD";
  if (start == Start::Created) return c;
  c.ConnectionString = kDeadBroker;
  if (start == Start::Approved) return c;
  c.Token = "tok-1";
  return c;
}

struct Row {
  const char* name;
  Start start;
  std::vector<std::pair<Op, Answer>> first;     // answers for the first cycle's calls only
  std::vector<std::pair<Op, Answer>> standing;  // answers from then on
  CycleEnd end;
  std::vector<std::string> logged;
  config::Config (*stored)(config::Config);  // the record "quorvel.conf" holds afterwards
  CycleEnd nextEnd;
  std::vector<std::string> nextLogged;
};

config::Config unchanged(config::Config c) {
  return c;
}
config::Config created(config::Config c) {
  c.Identifier = "dev-9";
  c.ActivationCode = "ZX98YW";
  c.QuorvelId = "q9";
  return c;
}
config::Config approved(config::Config c) {
  c.ConnectionString = kDeadBroker;
  c.Token = "tok-1";
  return c;
}

const Answer kUnhealthy{503, R"({"status":"DOWN"})"};
const Answer kCreated{200, R"({"activationCode":"ZX98YW","deviceIdentifier":"dev-9",)"
                           R"("quorvelUid":"q9"})"};
const Answer kPending{400, R"({"error":"authorization_pending"})"};
const Answer kSlowDown{400, R"({"error":"slow_down"})"};
const Answer kApproved{200, std::string(R"({"connectionString":")") + kDeadBroker +
                                R"(","quorvelToken":"tok-1","quorvelUid":"q1"})"};

const Row kRows[] = {
    // Before the token is stored nothing is served that a restart could cost. The failure is
    // logged once while it lasts.
    {"an unhealthy back end ends a box still enrolling with 42",
     Start::Approved,
     {},
     {{Op::Health, kUnhealthy}},
     CycleEnd::BackEndUnhealthy,
     {"unable to connect to Vemo Core"},
     unchanged,
     CycleEnd::BackEndUnhealthy,
     {}},
    {"a health answer in lower case is unhealthy",
     Start::Fresh,
     {},
     {{Op::Health, {200, R"({"status":"ok"})"}}},
     CycleEnd::BackEndUnhealthy,
     {"unable to connect to Vemo Core"},
     unchanged,
     CycleEnd::BackEndUnhealthy,
     {}},
    // An enrolled box goes on to serve: here it dials its (dead) broker every cycle.
    {"an enrolled box goes on through an unhealthy back end",
     Start::Enrolled,
     {},
     {{Op::Health, kUnhealthy}},
     CycleEnd::Retry,
     {"unable to connect to Vemo Core", "failed to connect to message queue: " + kRefused,
      kRefused},
     unchanged,
     CycleEnd::Retry,
     {"failed to connect to message queue: " + kRefused, kRefused}},
    {"the back end's return is logged once",
     Start::Enrolled,
     {{Op::Health, kUnhealthy}},
     {},
     CycleEnd::Retry,
     {"unable to connect to Vemo Core", "failed to connect to message queue: " + kRefused,
      kRefused},
     unchanged,
     CycleEnd::Retry,
     {"Vemo Core is healthy again", "failed to connect to message queue: " + kRefused, kRefused}},
    {"the box is created and waits for approval, polled every cycle",
     Start::Fresh,
     {{Op::Create, kCreated}},
     {{Op::Token, kPending}},
     CycleEnd::AwaitingApproval,
     {"authorization_pending"},
     created,
     CycleEnd::AwaitingApproval,
     {"authorization_pending"}},
    {"slow_down is logged at every poll too",
     Start::Created,
     {},
     {{Op::Token, kSlowDown}},
     CycleEnd::AwaitingApproval,
     {"slow_down"},
     unchanged,
     CycleEnd::AwaitingApproval,
     {"slow_down"}},
    {"a creation without answer is retried next cycle",
     Start::Fresh,
     {{Op::Create, {500, "busy", "text/plain"}}},
     {{Op::Token, kPending}},
     CycleEnd::Retry,
     {"unable to fetch new auth token"},
     unchanged,
     CycleEnd::Retry,
     {"unable to fetch new auth token"}},
    {"a creation without activation code is retried",
     Start::Fresh,
     {{Op::Create, {200, R"({"activationCode":"","deviceIdentifier":"d","quorvelUid":"q"})"}}},
     {{Op::Create, kCreated}, {Op::Token, kPending}},
     CycleEnd::Retry,
     {"unable to fetch new auth token"},
     unchanged,
     CycleEnd::AwaitingApproval,
     {"authorization_pending"}},
    {"a refusal is logged once while it lasts",
     Start::Created,
     {},
     {{Op::Token, {400, R"({"error":"access_denied"})"}}},
     CycleEnd::Retry,
     {"access_denied"},
     unchanged,
     CycleEnd::Retry,
     {}},
    {"a failing back end is named once while it lasts",
     Start::Created,
     {},
     {{Op::Token, {503, "<h1>Service Unavailable</h1>", "text/html"}}},
     CycleEnd::Retry,
     {"no connection string found: got non-2xx response code: 503"},
     unchanged,
     CycleEnd::Retry,
     {}},
    {"an approval without connection string",
     Start::Created,
     {},
     {{Op::Token, {200, R"({"connectionString":"","quorvelToken":"t"})"}}},
     CycleEnd::Retry,
     {"no connection string found"},
     unchanged,
     CycleEnd::Retry,
     {}},
    {"approved: both stored in one cycle, the broker dialled again each cycle",
     Start::Created,
     {},
     {{Op::Token, kApproved}},
     CycleEnd::Retry,
     {"failed to connect to message queue: " + kRefused, kRefused},
     approved,
     CycleEnd::Retry,
     {"failed to connect to message queue: " + kRefused, kRefused}},
    {"a missing token is logged twice and fetched again",
     Start::Approved,
     {},
     {{Op::Token, {200, R"({"connectionString":"amqp://x","quorvelToken":""})"}}},
     CycleEnd::Retry,
     {"no token found", "no token found"},
     unchanged,
     CycleEnd::Retry,
     {"no token found", "no token found"}},
    {"a token poll that fails names the answer",
     Start::Approved,
     {},
     {{Op::Token, {502, "", "text/plain"}}},
     CycleEnd::Retry,
     {"no token found: got non-2xx response code: 502",
      "no token found: got non-2xx response code: 502"},
     unchanged,
     CycleEnd::Retry,
     {"no token found: got non-2xx response code: 502",
      "no token found: got non-2xx response code: 502"}},
    {"the back end turning unhealthy while waiting ends the daemon",
     Start::Created,
     {{Op::Health, {200, R"({"status":"OK"})"}}, {Op::Token, kPending}},
     {{Op::Health, kUnhealthy}},
     CycleEnd::AwaitingApproval,
     {"authorization_pending"},
     unchanged,
     CycleEnd::BackEndUnhealthy,
     {"unable to connect to Vemo Core"}},
};

TEST(SupervisionCycle, EndsLogsAndStoresAsTheBackEndAnswers) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    test::PerOperationCore core;
    for (const auto& [op, answer] : row.first)
      core.Then(op, answer);
    test::TempDir dir;
    ASSERT_TRUE(config::CreateConfig(dir.Path()));
    const config::Config before = startingAt(row.start, core.Url());
    ASSERT_TRUE(config::WriteConfig(before, dir.Path()));
    ProcessState state({{"QUORVEL_CORE_API_URL", core.Url()}}, dir.Path());
    ASSERT_TRUE(reloadConfig(state));
    ASSERT_EQ(state.Config(), before);

    for (const auto& [op, answer] : row.standing)
      core.Standing(op, answer);
    test::LogCapture log;
    const CycleEnd end = checkState(state, Timing{});
    EXPECT_EQ(end, row.end);
    EXPECT_EQ(messagesSince(log, 0), row.logged) << "first cycle";
    const config::Config stored = row.stored(before);
    EXPECT_EQ(state.Config(), stored);
    auto file = config::ReadEnvFile(dir / config::kConfigFileName);
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(*file, config::ConfigFileValues(stored));

    const std::size_t seen = log.Text().size();
    EXPECT_EQ(checkState(state, Timing{}), row.nextEnd);
    EXPECT_EQ(messagesSince(log, seen), row.nextLogged) << "next cycle";
    EXPECT_EQ(exitStatus(row.nextEnd),
              row.nextEnd == CycleEnd::BackEndUnhealthy ? std::optional<int>(42) : std::nullopt);
  }
}

}  // namespace
}  // namespace quorvel::agent
