// The status snapshot's writer: rewritten when the content changes, and at least once a minute
// by the monotonic clock, whatever the wall clock does. The snapshot shows the back end's URL
// as every log line shows a URL.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/status_snapshot.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/url_redaction_cases.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using Tick = std::chrono::steady_clock::time_point;

TEST(StatusWriter, RefreshesOnceAMinuteByTheMonotonicClockWhateverTheWallClockDoes) {
  test::TempDir dir;
  const auto file = dir.Path() / "status.json";
  StatusWriter writer(file, 60s);
  const auto snapshot = [](const char* polled, int peripherals) {
    return nlohmann::json{{"usb", {{"lastPollAt", polled}}}, {"peripherals", peripherals}};
  };
  const nlohmann::json status = snapshot("x", 0), changed = snapshot("x", 1);
  const WallClock::time_point wall = WallClock::now();
  const Tick tick{1000s};
  struct Row {
    const char* what;
    WallClock::time_point wall;
    Tick tick;
    nlohmann::json status;
    bool written;
  };
  const Row rows[] = {
      {"the first offer", wall, tick, status, true},
      {"unchanged, 30 s later", wall + 30s, tick + 30s, status, false},
      // A board without a real-time clock at its first time sync: the wall clock leaps ahead.
      {"the wall clock leaps six years ahead", wall + 6 * 8766h, tick + 31s, status, false},
      {"a change is written at once", wall + 6 * 8766h, tick + 32s, changed, true},
      // ... and back: the refresh still comes a minute after the last write.
      {"the wall clock steps back six years", wall, tick + 50s, changed, false},
      {"a minute after the last write", wall + 30s, tick + 93s, changed, true},
      {"changed only in a stamp that moves on its own", wall + 31s, tick + 94s, snapshot("y", 1),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(writer.Offer(row.status, row.wall, row.tick), row.written);
  }
  EXPECT_NE(test::ReadFile(file.string()).find("\"writtenAt\""), std::string::npos);
}

// The file is replaced whole with the group's read access whatever the umask, leaves no
// temporary file behind, and a failure names the file.
TEST(StatusWriter, ReplacesTheFileWholeWithModeGroupReadable) {
  test::TempDir dir;
  const auto file = dir.Path() / "status.json";
  const mode_t umask = ::umask(0077);
  const Status first = writeStatusFile(file, "{\"a\": 1}\n");
  const Status second = writeStatusFile(file, "{\"b\": 2}\n");
  ::umask(umask);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(test::ReadFile(file.string()), "{\"b\": 2}\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);

  const Status failed = writeStatusFile(dir.Path() / "gone" / "status.json", "{}\n");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("gone/status.json"), std::string::npos)
      << failed.error().Text();
}

TEST(StatusSnapshot, ShowsTheBackEndsUrlRedactedAsTheLogsDo) {
  test::TempDir dir;
  ProcessState state({}, dir.Path());
  for (const auto& c : test::kRedactedUrls) {
    state.UpdateConfig([&](config::Config& record) { record.CoreApiUrl = c.url; });
    EXPECT_EQ(gatherStatus(state)["backEnd"]["url"], c.shown) << c.url;
  }
}

}  // namespace
}  // namespace quorvel::agent
