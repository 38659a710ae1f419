// What the back end holds for each of the box's peripherals ends equal to the box's truth after
// any fault: a refused update, the broker and the back end away (and a power cut meanwhile), a
// printer flapping through a long outage, one where the back end hangs. Each heal is timed
// against the daemon's cycle.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "holding_proxy.hpp"
#include "notify_socket.hpp"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCycle = 1000ms;
// Within two cycles of the heal, with room for the calls of a loaded machine.
constexpr auto kHealBound = 2 * kCycle + 1s;

class Converges : public BoxFixture {
 protected:
  // Health failing and every peripheral operation answering 503 (`down`), or all well again.
  static void backEndDown(const Backend& backend, bool down) {
    backend.Post(std::string("/dev/health?status=") + (down ? "failing" : "ok"));
    for (const char* op :
         {"PostQuorvelsPeripherals", "PutQuorvelsPeripheralsDetails", "GetQuorvelsPeripherals"}) {
      backend.Post(std::string("/dev/fail?operation=") + op +
                   "&status=503&count=" + (down ? "100000" : "0"));
    }
  }
  static std::string statusAt(const Backend& backend, const std::string& peripheralUid) {
    const auto p = backend.Peripheral(peripheralUid);
    return p.is_null() ? "<unknown>" : p["status"].get<std::string>();
  }
  static int putsAt(const Backend& backend, const std::string& peripheralUid) {
    const auto p = backend.Peripheral(peripheralUid);
    return p.is_null() ? 0 : p["puts"].get<int>();
  }
  // The end of a heal: the back end holds the box's truth (the printer available, the drawer
  // not), the label printer that came and went was never registered nor served, the printer
  // still takes jobs, and the daemon stops cleanly.
  void expectHealed(Daemon& daemon, const Backend& backend, const std::string& printer,
                    const std::string& drawer, const std::string& label) {
    EXPECT_EQ(statusAt(backend, printer), "AVAILABLE");
    EXPECT_EQ(statusAt(backend, drawer), "UNAVAILABLE");
    EXPECT_TRUE(backend.Peripheral(label).is_null()) << backend.Box().dump(2);
    EXPECT_EQ(conf().find("0a5f011c"), std::string::npos) << conf();
    EXPECT_EQ(daemon.CountInLog("Open queue: " + label), 0u) << daemon.Log();
    EXPECT_EQ(call(printer, "after the heal\n"), "OK");
    daemon.Interrupt();
    EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
  }
  // How long after `since` the back end held `wanted` for every peripheral; none within `bound`.
  static std::optional<Clock::duration> timeTo(
      const Backend& backend, const std::vector<std::pair<std::string, std::string>>& wanted,
      Clock::time_point since, std::chrono::milliseconds bound) {
    const bool reached = Eventually(
        [&] {
          for (const auto& [uid, status] : wanted)
            if (statusAt(backend, uid) != status) return false;
          return true;
        },
        bound, 20ms);
    if (!reached) return std::nullopt;
    return Clock::now() - since;
  }
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(Converges, AnUpdateRefusedTwiceIsCorrectedAtTheNextHealthyCycle) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("06e5:0001\n");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("QUORVEL_TEST_CYCLE_MS", "1000");
  const std::string uid = serve(daemon, backend, {"cash-drawer"}, {"-06e5-0001"});
  const std::string drawer = uid + "-06e5-0001";
  ASSERT_TRUE(Eventually([&] { return statusAt(backend, drawer) == "AVAILABLE"; })) << daemon.Log();

  // The health check passes all along; the drawer's removal is refused twice.
  backend.Post("/dev/fail?operation=PutQuorvelsPeripheralsDetails&status=500&count=2");
  daemon.Control("unplug 2");
  ASSERT_TRUE(daemon.WaitForLog("[api][remove] failed to update peripheral 06e5:0001", 20s, 2))
      << daemon.Log();
  const auto refused = Clock::now();
  const auto took = timeTo(backend, {{drawer, "UNAVAILABLE"}}, refused, kHealBound);
  ASSERT_TRUE(took) << daemon.Log();
  std::cout << "[ figure ] corrected "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
            << " ms after the second refusal (cycle " << kCycle.count() << " ms)\n";
  std::this_thread::sleep_for(2 * kCycle);
  EXPECT_EQ(putsAt(backend, drawer), 2) << "the plug and the removal, each taken once";
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
}

// A drawer unplugged while the broker is away, the back end too (and the daemon killed meanwhile,
// started again without the drawer): the back end holds it unavailable within two cycles of the
// heal, and the printer that stayed available.
TEST_F(Converges, ADrawerUnpluggedWhileTheBrokerOrTheBackEndIsAwayIsUnavailableAfterTheHeal) {
  struct Case {
    const char* what;
    bool backEndDown;
    bool killed;
  };
  const Case cases[] = {
      {"only the broker away", false, false},
      {"broker and back end away", true, false},
      {"broker and back end away, the daemon killed meanwhile", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;  // each case its own box
    std::filesystem::create_directories(dir.Path() / "box");
    dir.WriteFile("box/allowed_peripherals.txt", "04b8:0202\n06e5:0001\n");
    HoldingProxy proxy(PortOf(Broker().amqpUrl));
    Backend backend({"--connection-string", proxy.Via(Broker().amqpUrl), "--auto-approve"});
    Daemon daemon(dir, backend);
    daemon.SetEnv("QUORVEL_TEST_CYCLE_MS", "1000");
    const std::string uid =
        serve(daemon, backend, {"receipt-printer", "cash-drawer"}, {"-04b8-0202", "-06e5-0001"});
    const std::string printer = uid + "-04b8-0202", drawer = uid + "-06e5-0001";
    ASSERT_TRUE(Eventually([&] {
      return statusAt(backend, printer) == "AVAILABLE" && statusAt(backend, drawer) == "AVAILABLE";
    })) << daemon.Log();

    proxy.Refuse(true);
    proxy.Cut();
    ASSERT_TRUE(daemon.WaitForLog("Message queue connection lost")) << daemon.Log();
    if (c.backEndDown) {
      backEndDown(backend, true);
      ASSERT_TRUE(daemon.WaitForLog("unable to connect to Vemo Core")) << daemon.Log();
    }
    daemon.Control("unplug 3");
    ASSERT_TRUE(daemon.WaitForLog("{Event:remove")) << daemon.Log();
    std::this_thread::sleep_for(2 * kCycle);
    if (c.killed) {
      daemon.Kill();
      daemon.Start({"receipt-printer"});
      ASSERT_TRUE(daemon.WaitForLog("Running quorvel version", 20s, 2)) << daemon.Log();
      std::this_thread::sleep_for(2 * kCycle);
    }
    // The broker has nothing to do with what the back end is told: with the back end up the
    // removal is there already, broker or not.
    if (c.backEndDown) {
      EXPECT_EQ(statusAt(backend, drawer), "AVAILABLE") << "told nothing while it is away";
    } else {
      EXPECT_EQ(statusAt(backend, drawer), "UNAVAILABLE") << "told while the broker is away";
    }

    proxy.Refuse(false);
    if (c.backEndDown) backEndDown(backend, false);
    const auto healed = Clock::now();
    const auto took =
        timeTo(backend, {{drawer, "UNAVAILABLE"}, {printer, "AVAILABLE"}}, healed, kHealBound);
    ASSERT_TRUE(took) << backend.Box().dump(2) << daemon.Log();
    std::cout << "[ figure ] " << c.what
              << (c.backEndDown ? "" : " (the removal told while it was away)")
              << ": the back end equal to the box "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
              << " ms after the heal (cycle " << kCycle.count() << " ms)\n";
    daemon.Interrupt();
    EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
  }
}

// A long outage of the back end (shortened intervals) with a printer flapping, the drawer
// unplugged and a label printer that came and went: at the heal the back end gets the
// difference, a few updates at most per peripheral, and is equal to the box within two cycles;
// the label printer is never registered.
TEST_F(Converges, AFlappingPrinterThroughALongOutageEndsAsTheBoxIsWithAFewUpdatesAtTheHeal) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  allow("04b8:0202\n06e5:0001\n0a5f:011c\n");
  Daemon daemon(dir_, backend);
  daemon.SetEnv("QUORVEL_TEST_CYCLE_MS", "1000");
  const std::string uid =
      serve(daemon, backend, {"receipt-printer", "cash-drawer"}, {"-04b8-0202", "-06e5-0001"});
  const std::string printer = uid + "-04b8-0202", drawer = uid + "-06e5-0001";
  const std::string label = uid + "-0a5f-011c";
  ASSERT_TRUE(Eventually([&] {
    return statusAt(backend, printer) == "AVAILABLE" && statusAt(backend, drawer) == "AVAILABLE";
  })) << daemon.Log();

  backEndDown(backend, true);
  ASSERT_TRUE(daemon.WaitForLog("unable to connect to Vemo Core")) << daemon.Log();
  std::string printerId = "2";
  size_t removals = 0, adds = 2;
  const auto flap = [&] {
    daemon.Control("unplug " + printerId);
    ASSERT_TRUE(daemon.WaitForLog("{Event:remove", 20s, ++removals)) << daemon.Log();
    printerId = daemon.Plug("receipt-printer");
    ASSERT_TRUE(daemon.WaitForLog("{Event:add", 20s, ++adds)) << daemon.Log();
  };
  flap();
  daemon.Control("unplug 3");
  ASSERT_TRUE(daemon.WaitForLog("{Event:remove", 20s, ++removals)) << daemon.Log();
  const std::string labelId = daemon.Plug("label-printer");
  ASSERT_TRUE(daemon.WaitForLog("{Event:add", 20s, ++adds)) << daemon.Log();
  daemon.Control("unplug " + labelId);
  ASSERT_TRUE(daemon.WaitForLog("{Event:remove", 20s, ++removals)) << daemon.Log();
  for (int i = 0; i < 4; ++i)
    flap();
  const int printerPuts = putsAt(backend, printer), drawerPuts = putsAt(backend, drawer);

  backEndDown(backend, false);
  const auto healed = Clock::now();
  const auto took =
      timeTo(backend, {{printer, "AVAILABLE"}, {drawer, "UNAVAILABLE"}}, healed, kHealBound);
  ASSERT_TRUE(took) << backend.Box().dump(2) << daemon.Log();
  std::this_thread::sleep_for(2 * kCycle);
  const int printerSent = putsAt(backend, printer) - printerPuts;
  const int drawerSent = putsAt(backend, drawer) - drawerPuts;
  std::cout << "[ figure ] after 5 flaps: equal "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
            << " ms after the heal (cycle " << kCycle.count()
            << " ms); updates taken at the heal: printer " << printerSent << ", drawer "
            << drawerSent << "\n";
  EXPECT_LE(printerSent, 1);
  EXPECT_EQ(drawerSent, 1);
  expectHealed(daemon, backend, printer, drawer, label);
}

// The back end hangs (a dropped link: every connection taken, nothing answered) for longer than
// the daemon's HTTP bound, while the drawer is unplugged, the printer flaps and a label printer
// comes and goes: each report is logged, served and shown at once, none waits on a call to the
// back end; after the heal the back end holds the box's state within two cycles, from a few
// updates, and the label printer was never registered.
TEST_F(Converges, ThroughAHangingBackEndEveryReportIsServedAtOnceAndTheHealSendsTheDifference) {
  // The daemon's HTTP bound (30 s) and a few cycles more: each call made into the hang runs to it.
  constexpr auto kHang = 36s;
  // A report served at once, on a loaded machine.
  constexpr auto kAtOnce = 3000ms;
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  HoldingProxy link(PortOf(backend.Url()), HoldingProxy::Upstream::Bytes);
  allow("04b8:0202\n06e5:0001\n0a5f:011c\n");
  NotifySocket systemd(dir_.Path() / "notify");
  Daemon daemon(dir_, backend);
  dir_.WriteFile("box/.env", "QUORVEL_CORE_API_URL=" + link.Via(backend.Url()) + "\n");
  daemon.SetEnv("QUORVEL_TEST_CYCLE_MS", "1000");
  daemon.SetEnv("NOTIFY_SOCKET", systemd.Path());
  const std::string uid =
      serve(daemon, backend, {"receipt-printer", "cash-drawer"}, {"-04b8-0202", "-06e5-0001"});
  const std::string printer = uid + "-04b8-0202", drawer = uid + "-06e5-0001";
  const std::string label = uid + "-0a5f-011c";
  ASSERT_TRUE(Eventually([&] {
    return statusAt(backend, printer) == "AVAILABLE" && statusAt(backend, drawer) == "AVAILABLE";
  })) << daemon.Log();

  // What the box shows of its peripherals: the STATUS line and the snapshot.
  const auto shows = [&](int served, bool drawerListed, bool printerListed) {
    const auto lines = systemd.Statuses();
    const std::string want = "serving: box queue + " + std::to_string(served) + " peripheral";
    if (lines.empty() || lines.back().rfind(want + (served == 1 ? "" : "s"), 0) != 0) return false;
    const auto snapshot =
        nlohmann::json::parse(ReadFile((dir_.Path() / "box/status.json").string()), nullptr, false);
    if (!snapshot.is_object() || !snapshot["peripherals"].is_array()) return false;
    bool drawerSeen = false, printerSeen = false;
    for (const auto& entry : snapshot["peripherals"]) {
      drawerSeen = drawerSeen || entry["vendorId"] == "06e5";
      printerSeen = printerSeen || entry["vendorId"] == "04b8";
    }
    return drawerSeen == drawerListed && printerSeen == printerListed;
  };
  const auto latest = [&] {
    const auto lines = systemd.Statuses();
    return lines.empty() ? std::string("<none>") : lines.back();
  };
  ASSERT_TRUE(Eventually([&] { return shows(2, true, true); })) << latest() << daemon.Log();

  link.Swallow(true);
  const auto hung = Clock::now();
  size_t removals = 0, adds = 2;
  Clock::duration slowestPrint{}, slowestShown{};
  const auto timed = [](Clock::time_point since) { return Clock::now() - since; };
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // Unplugs device `id` (or plugs `kind`): its record line at once, and what the box shows.
  const auto unplug = [&](const std::string& id, int served, bool drawerListed,
                          bool printerListed) {
    const auto at = Clock::now();
    daemon.Control("unplug " + id);
    EXPECT_TRUE(daemon.WaitForLog("{Event:remove", kAtOnce, ++removals)) << daemon.Log();
    EXPECT_TRUE(Eventually([&] { return shows(served, drawerListed, printerListed); }, kAtOnce))
        << id << " unplugged " << ms(timed(hung)) << " ms into the hang: " << latest();
    slowestShown = std::max(slowestShown, timed(at));
  };

  unplug("3", 1, false, true);
  std::string printerId = "2";
  int flaps = 0;
  bool labelCame = false;
  while (!labelCame || Clock::now() - hung < kHang) {
    unplug(printerId, 0, false, false);
    const auto plugged = Clock::now();
    printerId = daemon.Plug("receipt-printer");
    EXPECT_TRUE(daemon.WaitForLog("{Event:add", kAtOnce, ++adds)) << daemon.Log();
    // A known printer's queue is served again at once: a print sent at the plug is printed.
    auto reply = client_->Call(printer, "flap " + std::to_string(flaps) + "\n", 10s);
    EXPECT_TRUE(reply && reply->body == "OK") << (reply ? reply->body : reply.error().Text());
    slowestPrint = std::max(slowestPrint, timed(plugged));
    EXPECT_LT(timed(plugged), kAtOnce)
        << "a print after the plug " << ms(timed(hung)) << " ms into the hang";
    EXPECT_TRUE(Eventually([&] { return shows(1, false, true); }, kAtOnce))
        << "printer plugged " << ms(timed(hung)) << " ms into the hang: " << latest();
    slowestShown = std::max(slowestShown, timed(plugged));
    ++flaps;
    // Once the daemon knows the back end is down (one check, to its bound), a new device comes
    // and goes.
    const bool known = daemon.CountInLog("unable to connect to Vemo Core") > 0;
    const bool late = Clock::now() - hung > kHang + 5s;
    EXPECT_FALSE(late && !known) << "the back end not found down " << ms(timed(hung))
                                 << " ms into the hang";
    if (!labelCame && (known || late)) {
      const std::string labelId = daemon.Plug("label-printer");
      EXPECT_TRUE(daemon.WaitForLog("{Event:add", kAtOnce, ++adds)) << daemon.Log();
      unplug(labelId, 1, false, true);
      labelCame = true;
    }
  }
  const int printerPuts = putsAt(backend, printer), drawerPuts = putsAt(backend, drawer);
  EXPECT_EQ(statusAt(backend, drawer), "AVAILABLE") << "nothing got through the hang";

  link.Swallow(false);
  const auto healed = Clock::now();
  const auto took =
      timeTo(backend, {{printer, "AVAILABLE"}, {drawer, "UNAVAILABLE"}}, healed, kHealBound);
  EXPECT_TRUE(took) << backend.Box().dump(2) << daemon.Log();
  std::this_thread::sleep_for(2 * kCycle);
  const int printerSent = putsAt(backend, printer) - printerPuts;
  const int drawerSent = putsAt(backend, drawer) - drawerPuts;
  std::cout << "[ figure ] back end hung " << ms(healed - hung) << " ms, " << flaps
            << " flaps: slowest print after a plug " << ms(slowestPrint)
            << " ms, slowest STATUS line and snapshot " << ms(slowestShown) << " ms; equal "
            << (took ? std::to_string(ms(*took)) + " ms" : std::string("never"))
            << " after the heal (cycle " << kCycle.count()
            << " ms); updates taken at the heal: printer " << printerSent << ", drawer "
            << drawerSent << "\n";
  EXPECT_LE(printerSent, 2);
  EXPECT_LE(drawerSent, 2);
  expectHealed(daemon, backend, printer, drawer, label);
}

}  // namespace
}  // namespace quorvel::test
