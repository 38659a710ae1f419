// The daemon killed (SIGKILL) at random moments while it enrols at the development back end,
// a few hundred times, restarted in the same directory or in a fresh one: "quorvel.conf" always
// parses, is owner-only and holds exactly the values of one enrolment stage (never a truncated
// or mixed file, never an earlier stage than before the kill), and no temporary files pile up.
// Runs without USB devices and without a broker (the connection string names a closed port).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "dev_backend_process.hpp"
#include "reliability_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kBroker = "amqp://guest:guest@127.0.0.1:1/";

// Stages of enrolment: 0 the empty file, 1 created, 2 with the connection string, 3 with the
// token. -1: no file yet.
class Stages {
 public:
  explicit Stages(const DevBackendProcess& backend)
      : http_(backend.Url().substr(0, backend.Url().size() - 1)) {}

  // The stage whose exact content `content` is, or -1 when it is none of them.
  int StageOf(const std::string& content) {
    if (content == *config::FormatConfigFile(config::Config{})) return 0;
    auto values = config::ParseEnvText(content);
    if (!values) return -1;
    const std::string uid = (*values)["QUORVEL_QUORVEL_ID"];
    auto answer = http_.Get("/dev/state");
    if (!answer || answer->status != 200) return -1;
    const auto state = nlohmann::json::parse(answer->body);
    for (const auto& box : state["boxes"]) {
      if (box["quorvelUid"] != uid) continue;
      config::Config record;
      record.Identifier = box["deviceIdentifier"];
      record.ActivationCode = box["activationCode"];
      record.QuorvelId = uid;
      if (content == *config::FormatConfigFile(record)) return 1;
      record.ConnectionString = kBroker;
      if (content == *config::FormatConfigFile(record)) return 2;
      record.Token = box["quorvelToken"];
      if (content == *config::FormatConfigFile(record)) return 3;
    }
    return -1;
  }

 private:
  httplib::Client http_;
};

TEST(EnrolmentCrash, KilledDaemonLeavesOneWholeStageOfTheConfiguration) {
  DevBackendProcess backend(VEMO_CORE_DEV_PATH,
                            {"--auto-approve", "--quiet", "--connection-string", kBroker});
  Stages stages(backend);
  TempDir root;
  const auto log = root / "daemon.log";

  int boxes = 0;
  std::filesystem::path box;
  const auto freshBox = [&] {
    box = root / ("box-" + std::to_string(++boxes));
    std::filesystem::create_directories(box);
    std::ofstream(box / ".env") << DaemonEnv(backend.Url());
  };
  const auto confOf = [&] { return ReadFile(box / config::kConfigFileName); };
  const auto stageNow = [&] {
    return std::filesystem::exists(box / config::kConfigFileName) ? stages.StageOf(confOf()) : -1;
  };

  // Undisturbed enrolments give the span the kills are spread over: the median of five, since a
  // single quick one on a loaded machine would put most kills before the enrolment begins, and a
  // single slow one (a load spike) most of them after its end.
  std::vector<std::chrono::microseconds> spans;
  for (int undisturbed = 0; undisturbed < 5; ++undisturbed) {
    freshBox();
    const auto started = Clock::now();
    {
      DaemonProcess daemon(box, log, /*cycleMs=*/40);
      ASSERT_TRUE(Eventually([&] { return stageNow() == 3; }, 30s)) << ReadFile(log);
    }
    spans.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
  }
  std::sort(spans.begin(), spans.end());
  const std::chrono::microseconds span = spans[spans.size() / 2];
  std::printf("five enrolments from start to token took %lld to %lld ms, the median %lld ms\n",
              static_cast<long long>(spans.front().count() / 1000),
              static_cast<long long>(spans.back().count() / 1000),
              static_cast<long long>(span.count() / 1000));

  const int rounds = Scaled(300);
  std::mt19937 rng(1234);
  std::map<std::pair<int, int>, int> transitions;  // (stage before, stage after) -> kills
  int temporaryLeft = 0;
  for (int round = 0; round < rounds; ++round) {
    const int before = stageNow();
    if (before == 3 || rng() % 4 == 0) freshBox();
    const int from = stageNow();
    {
      DaemonProcess daemon(box, log, /*cycleMs=*/40);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span.count() + 1)));
      daemon.Kill();
    }
    const int to = stageNow();
    const bool exists = std::filesystem::exists(box / config::kConfigFileName);
    ASSERT_TRUE(!exists || to >= 0) << "round " << round << ": not a stage:\n" << confOf();
    ASSERT_GE(to, from) << "round " << round << ": went back a stage";
    if (exists) {
      ASSERT_EQ(ModeOf(box / config::kConfigFileName), 0600u) << "round " << round;
      ASSERT_TRUE(config::ParseEnvText(confOf())) << "round " << round;
    }
    const auto temporary = TemporaryFiles(box);
    temporaryLeft += temporary.empty() ? 0 : 1;
    ASSERT_LE(temporary.size(), 1u) << "round " << round << ": temporary files pile up";
    ++transitions[{from, to}];
  }

  std::printf("%d kills in %d directories; (stage before -> after): kills\n", rounds, boxes);
  for (const auto& [step, count] : transitions)
    std::printf("  %2d -> %d: %d\n", step.first, step.second, count);
  std::printf("  kills that left a temporary file: %d\n", temporaryLeft);
  // The kills must have landed inside the enrolment, not only before or after it: a kill after
  // the daemon wrote a stage and before the token, wherever its round began.
  int inside = 0;
  for (const auto& [step, count] : transitions)
    inside += step.second > step.first && step.second < 3 ? count : 0;
  EXPECT_GT(inside, rounds / 10);
}

}  // namespace
}  // namespace quorvel::test
