// The writer of "quorvel.conf" killed (SIGKILL) at random moments in the middle of its writes:
// the file must always hold exactly one of the records written, whole and owner-only, and the
// temporary files of killed writes must not pile up.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "reliability_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::config {
namespace {

using namespace std::chrono_literals;

// Two records different in every written field, long enough that a write takes a while.
Config recordOf(char fill, int generation) {
  const std::string tail(4000, fill);
  Config config;
  config.Identifier = "dev-" + std::to_string(generation) + tail;
  config.ActivationCode = "CODE-" + std::to_string(generation);
  config.QuorvelId = "qv-" + std::to_string(generation) + tail;
  config.ConnectionString = "amqp://u:p@host/" + std::to_string(generation) + tail;
  config.Peripherals = {"04b80202", std::to_string(generation)};
  config.Token = "tok-" + std::to_string(generation) + tail;
  return config;
}

TEST(ConfigWriterCrash, KilledWritesLeaveAWholeFileAndNoPileOfTemporaryFiles) {
  const int rounds = test::Scaled(300);
  test::TempDir dir;
  ASSERT_TRUE(CreateConfig(dir.Path()));
  std::vector<std::string> contents;  // what any write of the run may have left
  contents.push_back(*FormatConfigFile(Config{}));
  for (int generation = 0; generation < 8; ++generation) {
    contents.push_back(
        *FormatConfigFile(recordOf(static_cast<char>('a' + generation), generation)));
  }

  // Kills spread over about two writes, however fast a write is in this build.
  const auto started = std::chrono::steady_clock::now();
  for (int generation = 0; generation < 8; ++generation) {
    ASSERT_TRUE(WriteConfig(recordOf(static_cast<char>('a' + generation), generation), dir.Path()));
  }
  const auto write = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started) /
                     8;

  std::mt19937 rng(4711);
  int killedMidWrite = 0;  // rounds that left a temporary file behind
  for (int round = 0; round < rounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int generation = 0;; generation = (generation + 1) % 8) {
        (void)WriteConfig(recordOf(static_cast<char>('a' + generation), generation), dir.Path());
        if (generation == 0) (void)!::write(ready[1], "r", 1);  // writing in a loop now
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (2 * write.count() + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto path = dir.Path() / kConfigFileName;
    const std::string content = dir.ReadFile(kConfigFileName);
    ASSERT_TRUE(std::find(contents.begin(), contents.end(), content) != contents.end())
        << "round " << round << ": " << content.size() << " bytes:\n"
        << content.substr(0, 300);
    ASSERT_TRUE(ParseEnvText(content));
    ASSERT_EQ(test::ModeOf(path), 0600u) << "round " << round;
    const auto temporary = test::TemporaryFiles(dir.Path());
    killedMidWrite += temporary.empty() ? 0 : 1;
    // A killed write may leave its own temporary file; the next write clears it.
    ASSERT_LE(temporary.size(), 1u) << "round " << round;
  }
  std::printf(
      "%d kills over writes of %lld us each, %d of them mid-write (a temporary file was "
      "left)\n",
      rounds, static_cast<long long>(write.count()), killedMidWrite);
  EXPECT_GT(killedMidWrite, 0) << "no kill hit a write: the test proves nothing";

  ASSERT_TRUE(WriteConfig(recordOf('z', 99), dir.Path()));
  EXPECT_TRUE(test::TemporaryFiles(dir.Path()).empty());
}

}  // namespace
}  // namespace quorvel::config
