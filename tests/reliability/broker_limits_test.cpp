// The daemon against what a broker's peers can send it: requests far over the body cap on each
// kind of queue (its memory stays bounded and comes back), and connection strings whose password
// holds the URL's own delimiters (no part of it reaches the log).

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "e2e_world.hpp"
#include "reliability_support.hpp"
#include "serving_box.hpp"

namespace quorvel::test {
namespace {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BrokerLimits, RequestsOverTheCapKeepTheDaemonsMemoryBounded) {
  ServingBox box;
  ASSERT_NO_FATAL_FAILURE(box.Start());
  const std::string printer = "2";

  // Warm up every path once, so that the baseline holds what serving costs anyway.
  EXPECT_EQ(box.Call(box.boxQueue, "version"), "v.2.0.0\n");
  EXPECT_EQ(box.Call(box.printerQueue, "warm"), "OK");
  EXPECT_EQ(box.Call(box.drawerQueue, "status"), "closed");
  const pid_t pid = box.daemon.DaemonPid();
  ASSERT_GT(pid, 0);
  const long rssBefore = statusKiB(pid, "VmRSS"), peakBefore = statusKiB(pid, "VmHWM");
  const size_t printed = box.daemon.Writes(printer).size();

  const std::string huge(64 << 20, 'x');
  struct Case {
    std::string queue;
    std::string refusal;
  };
  const Case cases[] = {
      {box.boxQueue, "unknown action"}, {box.printerQueue, "NOT OK"}, {box.drawerQueue, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    EXPECT_EQ(box.Call(c.queue, huge), c.refusal);
    EXPECT_TRUE(box.daemon.WaitForLog("Refused a request of " + std::to_string(huge.size()) +
                                      " bytes on " + c.queue))
        << box.daemon.Log();
  }
  const long peakAfter = statusKiB(pid, "VmHWM");
  // Every queue still serves; nothing reached the printer.
  EXPECT_EQ(box.Call(box.boxQueue, "version"), "v.2.0.0\n");
  EXPECT_EQ(box.Call(box.printerQueue, "after"), "OK");
  EXPECT_EQ(box.Call(box.drawerQueue, "status"), "closed");
  EXPECT_EQ(box.daemon.Writes(printer).size(), printed + 1);
  const long rssAfter = statusKiB(pid, "VmRSS");
  std::printf("box.daemon memory: VmRSS %ld -> %ld KiB, VmHWM %ld -> %ld KiB over 3 x 64 MiB\n",
              rssBefore, rssAfter, peakBefore, peakAfter);

  // Holding one of the bodies would add 64 MiB; a frame at a time adds next to nothing.
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "peak grew by 16 MiB or more";
  EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << "steady memory grew by 8 MiB or more";
  EXPECT_FALSE(box.daemon.WaitExit(0ms)) << box.daemon.Log();
  EXPECT_EQ(SanitizerReports(box.daemon.Log()), "");
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BrokerLimits, PasswordsWithUrlDelimitersNeverReachTheLog) {
  // The first: the URL is refused as invalid (a port that is no number); the second: it parses
  // and the connect fails.
  struct Case {
    std::string url;
    std::string says;
  };
  const Case cases[] = {
      {"amqp://quorvel:Top?#@/%:Secret99@localhost:notaport/",
       "failed to connect to message queue: invalid broker URL "
       "amqp://quorvel:***@localhost:notaport/"},
      {"amqp://quorvel:Top?Secret99@localhost:1/",
       "failed to connect to message queue: connecting to localhost:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir dir;
    Backend backend({"--connection-string", c.url, "--auto-approve"});
    Daemon daemon(dir, backend);
    daemon.Start();
    ASSERT_TRUE(daemon.WaitForLog("failed to connect to message queue", 60s, 2)) << daemon.Log();
    const std::string log = daemon.Log();
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_EQ(log.find("Secret99"), std::string::npos) << log;
    EXPECT_EQ(log.find("Top?"), std::string::npos) << log;
    EXPECT_EQ(SanitizerReports(log), "");
  }
}

}  // namespace
}  // namespace quorvel::test
