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

class PrinterEdge : public BoxFixture {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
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

  // A printer that stalls every request: the same failure as the first, within its minute,
  // whatever the job's size: counted, not logged (the count comes once the minute has passed).
  daemon.Control("mode " + printer + " stall");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(call(printerQueue, "again\n"), "");
  daemon.Control("mode " + printer + " normal");
  EXPECT_EQ(call(printerQueue, "back\n"), "OK");
  EXPECT_EQ(daemon.CountInLog("command on " + printerQueue + " failed"), 1u) << daemon.Log();
}

// A job is bounded by the printer's progress: 2 MB on a printer that takes 64 KiB a second
// (32 s in all, more than the 30 s a transfer may take) prints whole.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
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

// What the printer says about itself: out of paper, a print is refused at once and nothing is
// written; the back end hears UNAVAILABLE, then AVAILABLE once paper is back. A printer that
// does not answer the status request prints as ever; a receipt printer's real-time status
// reaches the snapshot and the doctor.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterEdge, PaperOutRefusesAtOnceIsToldAndPaperBackPrintsAgain) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }));
  const size_t writesBefore = daemon.Writes("2").size();

  daemon.Control("port 2 20");  // paper empty
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(queue, "receipt\n"), "NOT OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(call(queue, "receipt\n"), "NOT OK");
  EXPECT_EQ(daemon.Writes("2").size(), writesBefore) << "nothing waits in the printer's buffer";
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "UNAVAILABLE"; }))
      << daemon.Log();
  const int putsWhileOut = backend.Peripheral(queue)["puts"];

  daemon.Control("port 2 18");  // a new roll
  ASSERT_TRUE(daemon.WaitForLog("printer 04b8:0202 ready again")) << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }))
      << daemon.Log();
  EXPECT_EQ(backend.Peripheral(queue)["puts"], putsWhileOut + 1) << "one update per change";
  EXPECT_EQ(call(queue, "receipt\n"), "OK");
  // One line per change (the failure lines of the two refusals quote it after a colon).
  EXPECT_EQ(daemon.CountInLog("printer 04b8:0202 out of paper\n") -
                daemon.CountInLog(": printer 04b8:0202 out of paper\n"),
            1u)
      << daemon.Log();

  // A printer that does not answer GET_PORT_STATUS is printed to.
  daemon.Control("port 2 stall");
  EXPECT_EQ(call(queue, "unknown status\n"), "OK");
  EXPECT_EQ(daemon.Writes("2").back(), Hex("unknown status\n"));

  // Cover open and paper near end (DLE EOT 2 and 4), read between jobs after a print.
  daemon.Control("port 2 18");
  daemon.Control("realtime 2 1216121e");
  EXPECT_EQ(call(queue, "last\n"), "OK");
  auto printerSaid = [&] { return firstSaid("printer"); };
  ASSERT_TRUE(Eventually([&] {
    const auto said = printerSaid();
    // Null until the snapshot lists the printer (it is gathered once a second).
    return said.is_object() && said.value("coverOpen", false) && said.value("paperNearEnd", false);
  })) << printerSaid().dump();
  const std::string said = doctor(daemon);
  EXPECT_NE(said.find("printer ready, paper near end, cover open"), std::string::npos) << said;
}

}  // namespace
}  // namespace quorvel::test
