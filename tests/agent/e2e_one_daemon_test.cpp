// One daemon per working directory: a second one started beside the service (a technician's
// `quorvel -v`) ends at once, before it asks the back end anything, and says who holds the
// directory.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

class OneDaemon : public BoxFixture {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(OneDaemon, ASecondDaemonInTheSameDirectoryEndsBeforeAnyRequest) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  allow("");
  Daemon daemon(dir_, backend);
  daemon.Start();
  // Still enrolling: the moment at which a second box and code did harm.
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending")) << daemon.Log();
  const std::string stored = conf();
  const pid_t holder = daemon.DaemonPid();
  ASSERT_GT(holder, 0);

  {
    Command second;
    second.argv = {QUORVEL_BINARY, "-v"};
    second.cwd = dir_.Path() / "box";
    second.env = {{"QUORVEL_TEST_CYCLE_MS", "400"}};
    Child run(std::move(second));
    ASSERT_EQ(run.WaitExit(10s), 1) << run.Log();
    const std::string dir = std::filesystem::canonical(dir_.Path() / "box").string();
    EXPECT_NE(run.Log().find("Another quorvel (process " + std::to_string(holder) + ") runs in " +
                             dir + "; this one ends"),
              std::string::npos)
        << run.Log();
    // Nothing else: it ended before the banner, so before any request.
    EXPECT_EQ(run.Log().find("Running quorvel version"), std::string::npos) << run.Log();
  }
  EXPECT_EQ(backend.State()["requests"]["PostQuorvels"], 1);
  EXPECT_EQ(backend.State()["boxes"].size(), 1u);
  EXPECT_EQ(conf(), stored);

  // The lock goes with its process: after a power cut the restarted service takes it again.
  daemon.Kill();
  daemon.Start();
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending", 20s, 2)) << daemon.Log();
  EXPECT_EQ(backend.State()["requests"]["PostQuorvels"], 1);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

}  // namespace
}  // namespace quorvel::test
