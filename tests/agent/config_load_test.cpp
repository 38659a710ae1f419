#include "agent/config_load.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/state.hpp"
#include "coreapi/loopback.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::agent {
namespace {

const std::string kHealthy = test::RawResponse(200, "application/json", R"({"status":"OK"})");

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::CreateConfig(dir_.Path()));
    dir_.WriteFile(".env", "");
  }

  config::Config writeAndReload(ProcessState& state, const config::Config& next) {
    const auto lock = state.LockConfigFile();
    EXPECT_TRUE(config::WriteConfig(next, state.Dir()));
    EXPECT_TRUE(reloadConfig(state));
    return state.Config();
  }

  test::TempDir dir_;
};

TEST_F(ConfigLoad, BindsTheRecordAndRebuildsTheClientWithTheToken) {
  test::RawServer core(kHealthy);
  ProcessState state({{"QUORVEL_CORE_API_URL", core.Url()}, {"QUORVEL_TOKEN", "from-env"}},
                     dir_.Path());
  ASSERT_TRUE(reloadConfig(state));
  config::Config expected;
  expected.CoreApiUrl = core.Url();
  EXPECT_EQ(state.Config(), expected) << "the file's empty token replaces the environment's";

  ASSERT_TRUE(state.ApiClient().Health({}));
  config::Config next = expected;
  next.Token = "t-2";
  EXPECT_EQ(writeAndReload(state, next), next);
  ASSERT_TRUE(state.ApiClient().Health({}));

  const auto requests = core.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("Authorization: Bearer \r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("Authorization: Bearer t-2\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(std::getenv("QUORVEL_TOKEN"), nullptr) << "the process environment stays as it was";
}

TEST_F(ConfigLoad, ProxySettingsComeFromTheEnvironmentCopy) {
  test::RawServer proxy(kHealthy);
  dir_.WriteFile(".env",
                 "QUORVEL_CORE_API_URL=http://core.invalid/api\nHTTP_PROXY=" + proxy.Url() + "\n");
  ProcessState state({}, dir_.Path());
  ASSERT_TRUE(reloadConfig(state));
  auto health = state.ApiClient().Health({});
  ASSERT_TRUE(health) << health.error().Text();
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET http://core.invalid/api/health HTTP/1.1\r\n", 0), 0u)
      << requests[0];
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(ConfigLoad, BindingFailureIsLoggedAndLoadedValuesStay) {
  dir_.WriteFile(".env", "QUORVEL_CORE_API_URL=http://a\n");
  ProcessState state({}, dir_.Path());
  ASSERT_TRUE(reloadConfig(state));
  const config::Config before = state.Config();

  dir_.WriteFile(".env", "X_FROM_DOTENV=1\n");
  std::filesystem::remove(dir_ / "quorvel.conf");
  ProcessState fresh({}, dir_.Path());
  test::LogCapture log;
  const Status status = reloadConfig(fresh);
  ASSERT_FALSE(status);
  EXPECT_TRUE(
      log.Contains(" Failed to load environment variable: required key "
                   "QUORVEL_CONNECTION_STRING missing value\n"))
      << log.Text();
  EXPECT_EQ(fresh.Environment().count("X_FROM_DOTENV"), 1u) << "merged values stay";

  // A value once loaded stays when its key leaves the files.
  ASSERT_TRUE(reloadConfig(state));
  EXPECT_EQ(state.Config(), before);
}

// One bad line in ".env" is reported once per load, by file and line and never by content, and
// the record still comes from "quorvel.conf": an enrolled box keeps its state.
TEST_F(ConfigLoad, UnparsableDotEnvIsReportedOnceAndTheFileStillApplies) {
  dir_.WriteFile(".env", "QUORVEL_CORE_API_URL=http://a\n");
  ProcessState state({}, dir_.Path());
  ASSERT_TRUE(reloadConfig(state));
  config::Config enrolled = state.Config();
  enrolled.QuorvelId = "q1";
  enrolled.Token = "tok";
  enrolled.Peripherals = {"04b80202"};
  writeAndReload(state, enrolled);

  dir_.WriteFile(".env", "QUORVEL_CORE_API_URL=http://a\nsecret-in-a-bad-line\n");
  test::LogCapture log;
  config::Config next = enrolled;
  next.Peripherals.push_back("06e50001");
  EXPECT_EQ(writeAndReload(state, next), next);
  const std::string report =
      "read " + (dir_ / ".env").string() + ": line 2: Can't separate key from value\n";
  EXPECT_TRUE(log.Contains(report)) << log.Text();
  EXPECT_EQ(log.Text().find(report), log.Text().rfind(report)) << "once per load";
  EXPECT_FALSE(log.Contains("secret")) << log.Text();
}

// Without ".env" the URL may come from the environment; nothing is reported for it.
TEST_F(ConfigLoad, MissingDotEnvCountsAsEmpty) {
  std::filesystem::remove(dir_ / ".env");
  ProcessState state({{"QUORVEL_CORE_API_URL", "http://from-env"}}, dir_.Path());
  test::LogCapture log;
  ASSERT_TRUE(reloadConfig(state));
  EXPECT_EQ(state.Config().CoreApiUrl, "http://from-env");
  EXPECT_EQ(log.Text(), "");
}

// A write that cannot be read back: the record just written stands, not the one loaded before.
TEST_F(ConfigLoad, FailedReadBackKeepsTheRecordJustWritten) {
  dir_.WriteFile(".env", "QUORVEL_CORE_API_URL=http://a\n");
  ProcessState state({}, dir_.Path());
  ASSERT_TRUE(reloadConfig(state));
  config::Config written = state.Config();
  written.Token = "new-token";
  written.Peripherals = {"04b80202"};
  const auto lock = state.LockConfigFile();
  ASSERT_TRUE(config::WriteConfig(written, state.Dir()));
  // The file goes bad between the write and the read-back (as root, permissions would not stop
  // the read; a directory does).
  std::filesystem::remove(dir_ / "quorvel.conf");
  std::filesystem::create_directory(dir_ / "quorvel.conf");
  test::LogCapture log;
  ASSERT_TRUE(reloadConfig(state, written));
  EXPECT_EQ(state.Config(), written);
  EXPECT_TRUE(log.Contains("read " + (dir_ / "quorvel.conf").string() + ": Is a directory\n"))
      << log.Text();

  // A load that is no read-back keeps what the environment copy holds.
  ASSERT_TRUE(reloadConfig(state));
  EXPECT_EQ(state.Config(), written);
}

// Readers never see a record that is half one load and half another, and changes made under
// the file lock are never lost to one another.
TEST_F(ConfigLoad, ConcurrentChangesAndReadersStayConsistent) {
  dir_.WriteFile(".env", "QUORVEL_CORE_API_URL=http://a\n");
  ProcessState state({}, dir_.Path());
  ASSERT_TRUE(reloadConfig(state));

  constexpr int kWriters = 2, kChanges = 40;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const config::Config seen = state.Config();
        // Every write sets Token and Identifier to the number of keys it holds.
        const std::string count = std::to_string(seen.Peripherals.size());
        if (!seen.Token.empty() && (seen.Token != count || seen.Identifier != count)) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i) {
        const auto lock = state.LockConfigFile();
        config::Config next = state.Config();
        next.Peripherals.push_back("w" + std::to_string(w) + "-" + std::to_string(i));
        next.Token = next.Identifier = std::to_string(next.Peripherals.size());
        if (!config::WriteConfig(next, state.Dir()) || !reloadConfig(state)) ++torn;
      }
    });
  }
  for (auto& t : writers)
    t.join();
  done = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(state.Config().Peripherals.size(), static_cast<std::size_t>(kWriters * kChanges));
}

// Reloads rebuild the client while other threads send with whatever client they hold; the
// environment copy is never written into the process environment, which libcurl reads.
TEST_F(ConfigLoad, ReloadsWhileRequestsRunStayConsistent) {
  test::HttpServer core;
  core.Routes().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"OK"})", "application/json");
  });
  core.Start();
  dir_.WriteFile(".env", "QUORVEL_CORE_API_URL=" + core.Url() + "/\n");
  ProcessState state({}, dir_.Path());
  ASSERT_TRUE(reloadConfig(state));

  std::atomic<bool> done{false};
  std::atomic<int> healthy{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      while (!done) {
        auto health = state.ApiClient().Health({});
        (health && health->JSON200 ? healthy : failed)++;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    config::Config next = state.Config();
    next.Token = "t-" + std::to_string(i);
    writeAndReload(state, next);
  }
  done = true;
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(healthy.load(), 0);
  EXPECT_EQ(state.Config().Token, "t-49");
}

}  // namespace
}  // namespace quorvel::agent
