// The daemon end to end at printers whose status is not what the printer class promises: DLE
// EOT answered late, never or after stray bytes, a port status that never says "no error", paper
// running out in the middle of a job, and receipt printers in their vendor-class mode.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

class PrinterStatusEdge : public BoxFixture {
 protected:
  // What the snapshot says the first listed peripheral said about itself; null before.
  nlohmann::json printerSaid() { return firstSaid("printer"); }

  int requests(const Daemon& daemon, const std::string& id) {
    return std::stoi(daemon.Control("requests " + id));
  }
};

// A status read the daemon starts on its own (between jobs, at a poll) gives way to a print that
// comes meanwhile; a printer that leaves DLE EOT unanswered three times in a row is not asked
// again (said once), while GET_PORT_STATUS still holds prints back.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterStatusEdge, APrintNeverWaitsBehindTheDaemonsOwnReadAndASilentPrinterIsLeftAlone) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  daemon.Control("dleeot 2 never");

  // The read after a print has asked DLE EOT 2 and waits for an answer that never comes.
  const int before = requests(daemon, "2");
  EXPECT_EQ(call(queue, "first\n"), "OK");
  ASSERT_TRUE(Eventually([&] { return requests(daemon, "2") > before; }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(queue, "second\n"), "OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "the print waited for the read";

  // Out of paper, it is read at every poll: three unanswered DLE EOTs, then no more.
  daemon.Control("port 2 20");
  EXPECT_EQ(call(queue, "refused\n"), "NOT OK");
  ASSERT_TRUE(daemon.WaitForLog(
      "printer 04b8:0202 does not answer DLE EOT: not asked again until it is plugged in again"))
      << daemon.Log();
  daemon.Control("port 2 18");
  ASSERT_TRUE(daemon.WaitForLog("printer 04b8:0202 ready again")) << daemon.Log();
  const int asked = requests(daemon, "2");
  EXPECT_EQ(call(queue, "third\n"), "OK");
  // Not asked at the reads between jobs of the next polls (eight of them in 2 s).
  EXPECT_FALSE(Eventually([&] { return requests(daemon, "2") > asked; }, 2s));
  EXPECT_EQ(requests(daemon, "2"), asked);
  EXPECT_FALSE(printerSaid().value("answersDleEot", true));
  EXPECT_EQ(daemon.CountInLog("does not answer DLE EOT"), 1u) << daemon.Log();

  // GET_PORT_STATUS stays.
  daemon.Control("port 2 20");
  EXPECT_EQ(call(queue, "fourth\n"), "NOT OK");
}

// A byte waiting on the IN endpoint before a request (a late answer, something unasked) is not
// the answer, nor is a byte that is no status byte; answers that come late do not count.
TEST_F(PrinterStatusEdge, OnlyTheStatusByteAfterARequestAnswersIt) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  daemon.Control("answer 2 82 1e");  // "cover open" if it were taken for DLE EOT 2's answer
  daemon.Control("dleeot 2 at-once stray=00");
  daemon.Control("realtime 2 12121212");
  EXPECT_EQ(call(queue, "receipt\n"), "OK");
  ASSERT_TRUE(Eventually([&] {
    const auto said = printerSaid();
    return said.is_object() && said.contains("coverOpen");
  })) << printerSaid().dump();
  EXPECT_FALSE(printerSaid().value("coverOpen", true)) << printerSaid().dump();
  EXPECT_FALSE(printerSaid().value("paperNearEnd", true)) << printerSaid().dump();

  // Late answers: each comes after its read gave up, and counts for no later request.
  daemon.Control("realtime 2 1e1e1e1e");
  daemon.Control("dleeot 2 late=1500");
  daemon.Control("port 2 20");
  EXPECT_EQ(call(queue, "receipt\n"), "NOT OK");  // from now read at every poll
  ASSERT_TRUE(daemon.WaitForLog("printer 04b8:0202 does not answer DLE EOT")) << daemon.Log();
  EXPECT_FALSE(printerSaid().value("coverOpen", false)) << printerSaid().dump();
}

// A port status that has never said "no error" since the plug (a device that always answers
// 00) is no reason to refuse: printed to, said once, shown by the doctor. Once it has said "no
// error", an error is believed.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterStatusEdge, APortStatusThatNeverSaidNoErrorIsPrintedToAsUnknown) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  daemon.Control("port 2 00");
  EXPECT_EQ(call(queue, "one\n"), "OK");
  EXPECT_EQ(call(queue, "two\n"), "OK");
  EXPECT_EQ(daemon.Writes("2").back(), Hex("two\n"));
  EXPECT_EQ(daemon.CountInLog("printer 04b8:0202 has not reported \"no error\" in its port status "
                              "(0x00) since it was plugged in: its status is unknown, it is "
                              "printed to"),
            1u)
      << daemon.Log();
  ASSERT_TRUE(Eventually([&] {
    const auto said = printerSaid();
    return said.is_object() && said.contains("portStatusTrusted");
  })) << printerSaid().dump();
  EXPECT_EQ(printerSaid().value("readiness", ""), "unknown");
  EXPECT_EQ(backend.Peripheral(queue)["status"], "AVAILABLE");
  const std::string said = doctor(daemon);
  EXPECT_NE(said.find("printer unknown (its port status has not said \"no error\" since it was "
                      "plugged in)"),
            std::string::npos)
      << said;

  daemon.Control("port 2 18");
  EXPECT_EQ(call(queue, "three\n"), "OK");
  daemon.Control("port 2 00");
  EXPECT_EQ(call(queue, "four\n"), "NOT OK");
  EXPECT_EQ(daemon.Writes("2").back(), Hex("three\n"));
}

// Paper out in the middle of a long job: the printer stops taking bytes; the port status is read
// beside the pending transfer, logged, and the back end hears UNAVAILABLE within 5 s. Paper back,
// the job goes on to "OK" and the printer is AVAILABLE again.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterStatusEdge, PaperOutInTheMiddleOfAJobIsToldWithinFiveSecondsAndTheJobGoesOn) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid =
      serve(daemon, backend, {"receipt-printer rate=" + std::to_string(64 * 1024)}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }));
  const size_t writesBefore = daemon.Writes("2").size();
  std::string job;
  for (int line = 0; job.size() < 400'000; ++line)
    job += "raster line " + std::to_string(line) + "\n";
  auto reply = std::async(std::launch::async, [&] { return client_->Call(queue, job, 60s); });
  // Some of it is on paper, then the roll runs out.
  ASSERT_TRUE(Eventually([&] {
    const auto writes = daemon.Writes("2");
    return writes.size() > writesBefore && writes.back().size() >= 2 * 64 * 1024;
  }));
  daemon.Control("mode 2 hang");
  daemon.Control("port 2 20");
  const auto ranOut = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "UNAVAILABLE"; }, 10s))
      << daemon.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - ranOut, 5s);
  EXPECT_EQ(daemon.CountInLog("printer 04b8:0202 out of paper\n"), 1u) << daemon.Log();

  daemon.Control("port 2 18");
  daemon.Control("finish 2");  // a new roll: it takes bytes again
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  auto got = reply.get();
  ASSERT_TRUE(got) << got.error().Text() << daemon.Log();
  EXPECT_EQ(got->body, "OK") << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }))
      << daemon.Log();
  const auto writes = daemon.Writes("2");
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(writes.back() == Hex(job))
      << "the printer got " << writes.back().size() / 2 << " bytes in its last transfer";
}

// A receipt printer in its vendor-class mode (no GET_PORT_STATUS) is asked DLE EOT 1 before
// each print, in the print's own claim: out of paper or offline, the print is refused at once
// with nothing written, logged and told as a printer-class one is; paper back, it prints.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PrinterStatusEdge, VendorClassReceiptPrinterIsAskedDleEotBeforeEachPrint) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(daemon, backend, {"vendor-receipt-printer"}, {"-04b8-0202"});
  ASSERT_FALSE(uid.empty());
  const std::string queue = uid + "-04b8-0202";
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }));
  const int asked = requests(daemon, "2");
  EXPECT_EQ(call(queue, "ready\n"), "OK");
  EXPECT_GT(requests(daemon, "2"), asked) << "asked before the print";
  const size_t writesBefore = daemon.Writes("2").size();

  // Out of paper (DLE EOT 1 to 4: 1a 32 12 7e): the very next print is refused.
  daemon.Control("realtime 2 1a32127e");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(queue, "receipt\n"), "NOT OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(call(queue, "receipt\n"), "NOT OK");
  EXPECT_EQ(daemon.Writes("2").size(), writesBefore) << "nothing waits in the printer's buffer";
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "UNAVAILABLE"; }))
      << daemon.Log();
  ASSERT_TRUE(Eventually([&] {
    const auto said = printerSaid();
    return said.is_object() && said.value("readiness", "") == "out of paper" &&
           said.value("source", "") == "DLE EOT";
  })) << printerSaid().dump();

  daemon.Control("realtime 2 12121212");  // a new roll
  ASSERT_TRUE(daemon.WaitForLog("printer 04b8:0202 ready again")) << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return backend.Peripheral(queue)["status"] == "AVAILABLE"; }))
      << daemon.Log();
  EXPECT_EQ(call(queue, "back\n"), "OK");
  EXPECT_EQ(daemon.Writes("2").back(), Hex("back\n"));
  EXPECT_EQ(daemon.CountInLog("printer 04b8:0202 out of paper\n") -
                daemon.CountInLog(": printer 04b8:0202 out of paper\n"),
            1u)
      << daemon.Log();

  // Offline with the cover open (1a 16 12 12): refused as an error, the cover shown.
  daemon.Control("realtime 2 1a161212");
  EXPECT_EQ(call(queue, "cover\n"), "NOT OK");
  ASSERT_TRUE(daemon.WaitForLog("printer 04b8:0202 error")) << daemon.Log();
  ASSERT_TRUE(Eventually([&] { return printerSaid().value("coverOpen", false); }))
      << printerSaid().dump();
}

// The price of the DLE EOT check on a print through the daemon and the broker (not run in the
// suite): p50 of a print to a vendor-class receipt printer (asked DLE EOT 1 first) against one
// to the same shape under a label printer's ids (not asked), interleaved in one run; and p50,
// p90 of prints to a printer whose reads between jobs wait for a DLE EOT answer. From the
// build directory, with a broker of its own:
//   ../tests/support/broker/start-broker.sh $PWD/lat/state $PWD/lat/facts.env
//   QUORVEL_TEST_BROKER_ENV=$PWD/lat/facts.env tests/agent/e2e_tests
//     --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_PrintLatencyWithTheDleEotCheck*'
//   ../tests/support/broker/stop-broker.sh $PWD/lat/facts.env
TEST_F(PrinterStatusEdge, DISABLED_PrintLatencyWithTheDleEotCheck) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n0a5f:011c\n04b8:0e20\n");
  Daemon daemon(dir_, backend);
  const std::string uid = serve(
      daemon, backend,
      {"vendor-receipt-printer", "vendor-receipt-printer 0a5f:011c", "receipt-printer 04b8:0e20"},
      {"-04b8-0202", "-0a5f-011c", "-04b8-0e20"});
  ASSERT_FALSE(uid.empty());
  // Beside them, a printer-class receipt printer that never answers DLE EOT: its reads between
  // jobs run while the other prints go on, and give way to its own.
  daemon.Control("dleeot 4 never");
  std::vector<double> silent;
  using Clock = std::chrono::steady_clock;
  std::vector<double> with, without;
  auto time = [&](const std::string& queue) {
    const auto t0 = Clock::now();
    EXPECT_EQ(call(queue, std::string(300, 'x')), "OK");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 300; ++i) {
    with.push_back(time(uid + "-04b8-0202"));
    without.push_back(time(uid + "-0a5f-011c"));
    silent.push_back(time(uid + "-04b8-0e20"));
  }
  EXPECT_GE(requests(daemon, "2"), 300);
  EXPECT_EQ(requests(daemon, "3"), 0);
  auto p50 = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  auto p90 = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() * 9 / 10), v.end());
    return v[v.size() * 9 / 10];
  };
  std::printf(
      "print p50 through the daemon: without DLE EOT %.3f ms, with it %.3f ms (%.2fx); to a "
      "printer that never answers it p50 %.3f ms, p90 %.3f ms, max %.3f ms (%d requests)\n",
      p50(without), p50(with), p50(with) / p50(without), p50(silent), p90(silent),
      *std::max_element(silent.begin(), silent.end()), requests(daemon, "4"));
}

}  // namespace
}  // namespace quorvel::test
