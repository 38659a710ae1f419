// The daemon binary run as a child process in a scratch directory.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/process.hpp"
#include "coreapi/loopback.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = QUORVEL_BINARY;
const std::string kUsage = "Usage of " + kBinary + ":\n  -v\toutput log to stdout\n";
const std::regex kRecordPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

const std::string kSixEmptyKeys =
    "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=\n"
    "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n";

// The daemon with its standard output and standard error in one file, started with only `env`
// in its environment (with -v its records go to standard output when a system log answers, else
// to standard error).
class Daemon {
 public:
  Daemon(const std::filesystem::path& dir, std::vector<std::string> args,
         const std::vector<std::string>& env = {}, bool removeDir = false)
      : child_(command(dir, std::move(args), env, removeDir)) {}

  // Waits until the output holds `needle`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    return child_.WaitForLog(needle, timeout);
  }
  // The exit status (128 + signal), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    return child_.WaitExit(timeout);
  }
  void Signal(int signal) { child_.Signal(signal); }
  std::string Output() const { return child_.Log(); }

 private:
  static test::Command command(const std::filesystem::path& dir, std::vector<std::string> args,
                               const std::vector<std::string>& env, bool removeDir) {
    test::Command command;
    command.argv = std::move(args);
    command.argv.insert(command.argv.begin(), kBinary);
    command.cwd = dir;
    command.removeCwd = removeDir;
    command.inheritEnv = false;
    for (const auto& entry : env) {
      const auto equals = entry.find('=');
      command.env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return command;
  }

  test::Child child_;
};

// A back end that is healthy and refuses everything else: the supervision cycle neither ends
// the daemon nor changes its configuration.
class HealthyCore {
 public:
  HealthyCore() {
    server_.Routes().Get("/health", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"OK"})", "application/json");
    });
    auto refuse = [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
    };
    server_.Routes().Get(".*", refuse);
    server_.Routes().Post(".*", refuse);
    server_.Routes().Put(".*", refuse);
    server_.Start();
  }
  std::string Url() const { return server_.Url() + "/"; }

 private:
  test::HttpServer server_;
};

// A pattern for the record of `message`: date, time, then the message as it stands.
std::string recordPattern(const std::string& message) {
  static const std::regex special(R"([.()^$|*+?\[\]{}\\])");
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::regex_replace(message, special, R"(\$&)");
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(Startup, UndefinedOptionEndsWithStatus2BeforeAnythingIsLogged) {
  test::TempDir dir;
  Daemon daemon(dir.Path(), {"-x"});
  EXPECT_EQ(daemon.Wait(), 2);
  EXPECT_EQ(daemon.Output(), "flag provided but not defined: -x\n" + kUsage);
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvel.conf"));
}

TEST(Startup, HelpEndsWithStatus0) {
  test::TempDir dir;
  Daemon daemon(dir.Path(), {"-h"});
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(daemon.Output(), kUsage);
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvel.conf"));
}

// Without ".env" the new file is still read, so the one key nobody gave is the one named.
TEST(Startup, FirstRunCreatesTheFileThenFailsToBindWithStatus1) {
  test::TempDir dir;
  Daemon daemon(dir.Path(), {"-v"});
  EXPECT_EQ(daemon.Wait(), 1);
  EXPECT_EQ(dir.ReadFile("quorvel.conf"), kSixEmptyKeys);
  EXPECT_EQ(modeOf(dir / "quorvel.conf"), 0600u);
  EXPECT_TRUE(std::regex_match(daemon.Output(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load )"
                                          R"(environment variable: required key )"
                                          R"(QUORVEL_CORE_API_URL missing value\n)")))
      << daemon.Output();
}

// A service started without ".env", the back end's URL in its environment, runs.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Startup, WithoutDotEnvTheUrlFromTheEnvironmentIsEnough) {
  HealthyCore core;
  test::TempDir dir;
  Daemon daemon(dir.Path(), {"-v"}, {"QUORVEL_CORE_API_URL=" + core.Url()});
  ASSERT_TRUE(daemon.WaitFor("Running quorvel version")) << daemon.Output();
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_EQ(daemon.Output().find(".env"), std::string::npos) << daemon.Output();
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Startup, ConfigFileThatCannotBeCreatedEndsWithStatus1) {
  test::TempDir dir;
  const auto gone = dir / "gone";
  std::filesystem::create_directory(gone);
  // The daemon starts in a directory that no longer exists: nothing can be created there.
  Daemon daemon(gone, {"-v"}, {}, /*removeDir=*/true);
  EXPECT_EQ(daemon.Wait(), 1);
  EXPECT_NE(daemon.Output().find(" Failed to create config file: create quorvel.conf: "),
            std::string::npos)
      << daemon.Output();
}

// The test-only intervals count only in the process environment: a line in ".env" or
// "quorvel.conf" must not make a real box hammer its back end.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Startup, TestIntervalsComeOnlyFromTheProcessEnvironment) {
  struct Case {
    const char* name;
    std::string dotEnv, conf;
    std::vector<std::string> env;
    bool shortCycle;
  };
  const Case cases[] = {
      {"in .env", "QUORVEL_TEST_CYCLE_MS=50\n", "", {}, false},
      {"in quorvel.conf", "", "QUORVEL_TEST_CYCLE_MS=50\n", {}, false},
      {"in the environment", "", "", {"QUORVEL_TEST_CYCLE_MS=50"}, true},
  };
  for (const auto& c : cases) {
    std::atomic<int> healthChecks{0};
    test::HttpServer core;
    core.Routes().Get("/health", [&](const httplib::Request&, httplib::Response& response) {
      ++healthChecks;
      response.set_content(R"({"status":"OK"})", "application/json");
    });
    core.Routes().Post(
        ".*", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
    core.Start();
    test::TempDir dir;
    dir.WriteFile("quorvel.conf", kSixEmptyKeys + c.conf);
    dir.WriteFile(".env", "QUORVEL_CORE_API_URL=" + core.Url() + "/\n" + c.dotEnv);
    Daemon daemon(dir.Path(), {"-v"}, c.env);
    ASSERT_TRUE(daemon.WaitFor("Running quorvel version")) << c.name << daemon.Output();
    if (c.shortCycle) {
      // A cycle every 50 ms: many checks come soon.
      EXPECT_TRUE(test::Eventually([&] { return healthChecks >= 5; })) << c.name;
    } else {
      // The first cycle runs within 15 s of the start (boxes that start together spread out),
      // the next one 15 s after it.
      ASSERT_TRUE(test::Eventually([&] { return healthChecks >= 1; }, 45s)) << c.name;
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(healthChecks.load(), 1) << c.name;
    }
    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.Wait(), 0) << c.name << daemon.Output();
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Startup, LogsTheBannerAndEndsWithStatus0OnInterrupt) {
  HealthyCore core;
  test::TempDir dir;
  dir.WriteFile("quorvel.conf", kSixEmptyKeys);
  dir.WriteFile(".env", "QUORVEL_CORE_API_URL=" + core.Url() + "\n");
  Daemon daemon(dir.Path(), {"-v"});
  const std::string banner = "Running quorvel version v.2.0.0\n " + platformText() + "\n";
  ASSERT_TRUE(daemon.WaitFor(banner)) << daemon.Output();
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0);
  const std::string& out = daemon.Output();
  // The banner comes first; the interrupt's line is the last.
  EXPECT_TRUE(std::regex_search(out, std::regex("^" + recordPattern(banner)))) << out;
  EXPECT_TRUE(
      std::regex_search(out, std::regex(recordPattern("Close uevent monitoring...\n") + "$")))
      << out;
  EXPECT_EQ(dir.ReadFile("quorvel.conf"), kSixEmptyKeys);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Startup, ExistingConfigFileThatCannotBeReadIsNotRecreated) {
  HealthyCore core;
  test::TempDir dir;
  std::filesystem::create_directory(dir / "quorvel.conf");
  Daemon daemon(dir.Path(), {"-v"},
                {"QUORVEL_CONNECTION_STRING=", "QUORVEL_QUORVEL_ID=", "QUORVEL_IDENTIFIER=",
                 "QUORVEL_ACTIVATION_CODE=", "QUORVEL_PERIPHERALS=", "QUORVEL_TOKEN=",
                 "QUORVEL_CORE_API_URL=" + core.Url()});
  ASSERT_TRUE(daemon.WaitFor("Running quorvel version")) << daemon.Output();
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "quorvel.conf"));
}

}  // namespace
}  // namespace quorvel::agent
