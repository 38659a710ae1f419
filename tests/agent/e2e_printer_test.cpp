// The daemon end to end at the printer and the drawer as real devices behave: an endpoint that
// stalled stays halted until the host clears it, and the requester and the log are told what
// happened.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

class PrinterEdge : public BoxFixture {
 protected:
  // Starts the daemon with an enrolled box (approved at once) and `plug`; gives the box uid once
  // the queue of every plugged peripheral in `queues` (suffixes such as "-04b8-0202") is served.
  std::string serve(Daemon& daemon, const Backend& backend, const std::vector<std::string>& plug,
                    const std::vector<std::string>& queues) {
    daemon.Start(plug);
    EXPECT_TRUE(daemon.WaitForLog("-quorvel\n")) << daemon.Log();
    const nlohmann::json box = backend.Box();
    if (box.is_null()) return {};
    const std::string uid = box["quorvelUid"];
    for (const auto& queue : queues)
      EXPECT_TRUE(daemon.WaitForLog("Open queue: " + uid + queue)) << daemon.Log();
    return uid;
  }
};

TEST_F(PrinterEdge, StalledPrinterAndDrawerWorkAgainWithoutAReplugAndTheFailuresAreLogged) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n");
  Daemon daemon(dir_, backend);
  const std::string uid =
      serve(daemon, backend, {"receipt-printer", "cash-drawer"}, {"-04b8-0202", "-06e5-0001"});
  ASSERT_FALSE(uid.empty());
  const std::string printer = "2", drawer = "3";
  const std::string printerQueue = uid + "-04b8-0202", drawerQueue = uid + "-06e5-0001";
  const size_t printedBefore = daemon.Writes(printer).size();

  // One stall: that print fails (empty reply), the next ones print.
  daemon.Control("stall " + printer + " 1");
  EXPECT_EQ(call(printerQueue, "lost receipt\n"), "");
  EXPECT_EQ(call(printerQueue, "receipt 1\n"), "OK");
  EXPECT_EQ(call(printerQueue, "receipt 2\n"), "OK");
  auto writes = daemon.Writes(printer);
  ASSERT_EQ(writes.size(), printedBefore + 2) << daemon.Log();
  EXPECT_EQ(writes[printedBefore], Hex("receipt 1\n"));

  daemon.Control("stall " + drawer + " 1");
  EXPECT_EQ(call(drawerQueue, "open"), "NOT OK");
  EXPECT_EQ(call(drawerQueue, "open"), "OK");
  EXPECT_EQ(call(drawerQueue, "status"), "closed");
  EXPECT_EQ(daemon.Writes(drawer), std::vector<std::string>{"5e4848"});

  // Each failure is one line naming the queue, what was asked and the error; no receipt text.
  ASSERT_TRUE(daemon.WaitForLog("command on " + drawerQueue + " failed: open: ")) << daemon.Log();
  const std::string log = daemon.Log();
  EXPECT_EQ(Occurrences(log, "command on " + printerQueue + " failed: print of 13 bytes: "), 1u)
      << log;
  EXPECT_EQ(log.find("lost receipt"), std::string::npos) << log;

  // A printer that stalls every request: one line for the run, then its count when it ends.
  daemon.Control("mode " + printer + " stall");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(call(printerQueue, "again\n"), "");
  daemon.Control("mode " + printer + " normal");
  EXPECT_EQ(call(printerQueue, "back\n"), "OK");
  ASSERT_TRUE(daemon.WaitForLog("command on " + printerQueue + " failed 4 times in all: print: "))
      << daemon.Log();
  EXPECT_EQ(daemon.CountInLog("command on " + printerQueue + " failed: print of 6 bytes: "), 1u)
      << daemon.Log();
}

// A job is bounded by the printer's progress: 2 MB on a printer that takes 64 KiB a second
// (32 s in all, more than the 30 s a transfer may take) prints whole.
TEST_F(PrinterEdge, LongJobOnASlowPrinterFinishes) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid =
      serve(daemon, backend, {"receipt-printer rate=" + std::to_string(64 * 1024)}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  std::string job;
  for (int line = 0; job.size() < 2'000'000; ++line)
    job += "raster line " + std::to_string(line) + "\n";
  const auto started = std::chrono::steady_clock::now();
  auto reply = client_->Call(uid + "-04b8-0202", job, 80s);
  ASSERT_TRUE(reply) << reply.error().Text() << daemon.Log();
  EXPECT_EQ(reply->body, "OK") << daemon.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  const auto writes = daemon.Writes("2");
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(writes.back() == Hex(job))
      << "the printer got " << writes.back().size() / 2 << " bytes in its last transfer";
}

// A printer that takes nothing ends the job after the 30 s bound, as one transfer did.
TEST_F(PrinterEdge, PrinterThatTakesNothingEndsTheJobAfterThirtySeconds) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  daemon.Control("mode 2 hang");
  const auto started = std::chrono::steady_clock::now();
  auto reply = client_->Call(uid + "-04b8-0202", std::string(100'000, 'x'), 80s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply) << reply.error().Text() << daemon.Log();
  EXPECT_EQ(reply->body, "");
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 50s);
  EXPECT_TRUE(daemon.WaitForLog("failed: print of 100000 bytes: ", 5s)) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
