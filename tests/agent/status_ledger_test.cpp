// The decision of what the back end must be told, from the box's truth and what the back end
// acknowledged, step by step: each row a step and what is due after it.

#include "agent/status_ledger.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using Clock = StatusLedger::Clock;

// Builds records that differ in ProductId alone. PeripheralUid is taken from Uid() only after
// vendor and product are set, so that the two drawers get different keys.
std::shared_ptr<const peripheral::Peripheral> record(const std::string& productId) {
  auto r = std::make_shared<peripheral::Peripheral>();
  r->QuorvelUid = "q1";
  r->VendorId = "06e5";
  r->ProductId = productId;
  r->PeripheralUid = r->Uid();
  r->Type = "CASH_DRAWER";
  return r;
}

const auto kDrawer = record("0001");
// A separate object with the same field values, hence the same PeripheralUid: a second unit of one
// model, which the ledger has to count together with the first.
const auto kTwin = std::make_shared<peripheral::Peripheral>(*kDrawer);
const auto kOther = record("0002");
constexpr auto kInterval = 1000ms;

// One step: what happens, at which time (ms from the start), then what is due ("uid=STATUS",
// "*" for one that waited) and how many differ.
struct Step {
  const char* what;
  // Null when the row only lets time pass.
  std::function<void(StatusLedger&)> act;
  // Absolute, not the gap since the row before, so the rows of a test must be in ascending time.
  int atMs;
  std::vector<std::string> due;
  // Counts differences whether or not they may be sent now: a row can expect nothing due and still
  // one pending.
  std::size_t pending;
};

// Keeps the order Due gave, so a row with several updates would check that order too.
std::vector<std::string> text(const std::vector<DueUpdate>& due) {
  std::vector<std::string> out;
  for (const auto& u : due)
    out.push_back((u.held ? "*" : "") + u.record->ProductId + "=" + u.status);
  return out;
}

// One ledger lives through all rows, so each row starts from what the earlier ones left. Due is
// more than a query: an update it returns counts as sent at that time and is not returned again
// until the interval has passed. Time is passed in, so nothing sleeps.
void run(const std::vector<Step>& steps) {
  StatusLedger ledger;
  const Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.act) step.act(ledger);
    EXPECT_EQ(text(ledger.Due(start + std::chrono::milliseconds(step.atMs), kInterval)), step.due);
    EXPECT_EQ(ledger.Pending(), step.pending);
  }
}

// Takes the whole set of attached peripherals, not a change to it: an empty list means everything
// was unplugged.
auto attached(std::vector<SeenPeripheral> seen) {
  return [seen](StatusLedger& l) { l.Observe(seen); };
}
auto ack(const char* status) {
  return [status](StatusLedger& l) { l.Acknowledge(kDrawer->PeripheralUid, status); };
}
auto failed() {
  return [](StatusLedger& l) { l.Failed(kDrawer->PeripheralUid); };
}

TEST(StatusLedger, SendsTheTruthUntilItIsAcknowledgedAtMostOncePerInterval) {
  // The flags after the record are, in order: usable, registered, served. Later tests turn them
  // off one at a time.
  const SeenPeripheral drawer{kDrawer, true, true, true};
  run({
      {"attached and registered, nothing acknowledged: sent",
       attached({drawer}),
       0,
       {"0001=AVAILABLE"},
       1},
      {"not taken yet: not sent again within the interval", nullptr, 500, {}, 1},
      {"refused: sent again after the interval, as one that waited",
       failed(),
       1000,
       {"*0001=AVAILABLE"},
       1},
      {"acknowledged: nothing differs", ack("AVAILABLE"), 2500, {}, 0},
      {"unplugged: the removal", attached({}), 2600, {"0001=UNAVAILABLE"}, 1},
      {"the answer to it lost: sent again after the interval",
       nullptr,
       3600,
       {"0001=UNAVAILABLE"},
       1},
      {"taken", ack("UNAVAILABLE"), 3700, {}, 0},
  });
}

// The first two refusals cost one interval each, then the wait doubles: the send at 2000 refused
// makes 4000 the next time, the send at 4000 refused makes it 8000, so 7999 still gives nothing.
TEST(StatusLedger, AnUpdateRefusedAgainAndAgainIsAskedLessOften) {
  const SeenPeripheral drawer{kDrawer, true, true, true};
  run({
      {"sent", attached({drawer}), 0, {"0001=AVAILABLE"}, 1},
      {"refused once: again after one interval", failed(), 1000, {"*0001=AVAILABLE"}, 1},
      {"refused twice: again after one interval", failed(), 2000, {"*0001=AVAILABLE"}, 1},
      {"refused a third time: not after one interval", failed(), 3000, {}, 1},
      {"but after two", nullptr, 4000, {"*0001=AVAILABLE"}, 1},
      {"a fourth: after four", failed(), 7999, {}, 1},
      {"then", nullptr, 8000, {"*0001=AVAILABLE"}, 1},
      {"taken: the next change goes out at once after one interval",
       [](StatusLedger& l) {
         // The acknowledgement ends the longer waits: the removal goes out at 9000, one interval
         // after the send at 8000, and without the "*" of a refused update.
         l.Acknowledge(kDrawer->PeripheralUid, "AVAILABLE");
         l.Observe({});
       },
       9000,
       {"0001=UNAVAILABLE"},
       1},
  });
}

TEST(StatusLedger, AFlappingPeripheralSendsItsNewestStateOncePerInterval) {
  const SeenPeripheral drawer{kDrawer, true, true, true};
  run({
      {"plugged", attached({drawer}), 0, {"0001=AVAILABLE"}, 1},
      {"taken", ack("AVAILABLE"), 10, {}, 0},
      {"unplugged", attached({}), 20, {}, 1},  // the interval since the last send not over
      {"plugged: as the back end has it", attached({drawer}), 30, {}, 0},
      {"unplugged", attached({}), 40, {}, 1},
      {"the interval over: the last state only", nullptr, 1000, {"0001=UNAVAILABLE"}, 1},
      {"plugged again and the removal taken: the plug is due after the interval",
       [&](StatusLedger& l) {
         // The plug is seen before the removal's answer arrives. That answer then leaves the back
         // end at UNAVAILABLE against an attached drawer, so one update is pending; the last send
         // was at 1000, which makes it due at 2000.
         l.Observe({drawer});
         l.Acknowledge(kDrawer->PeripheralUid, "UNAVAILABLE");
       },
       1500,
       {},
       1},
      {"then", nullptr, 2000, {"0001=AVAILABLE"}, 1},
  });
}

TEST(StatusLedger, AnOutageHoldsTheDifferenceAndItsEndSendsItOnce) {
  const SeenPeripheral drawer{kDrawer, true, true, true};
  const SeenPeripheral other{kOther, true, true, true};
  run({
      {"both attached and taken",
       [&](StatusLedger& l) {
         // The step makes its own Due call to play the send, so that both answers can follow it
         // within the same row.
         l.Observe({drawer, other});
         (void)l.Due(Clock::time_point{}, kInterval);
         l.Acknowledge(kDrawer->PeripheralUid, "AVAILABLE");
         l.Acknowledge(kOther->PeripheralUid, "AVAILABLE");
       },
       0,
       {},
       0},
      {"the back end down; the drawer flaps and goes, the other stays",
       [&](StatusLedger& l) {
         for (int i = 0; i < 20; ++i) {
           l.Observe({other});
           l.Hold();
           l.Observe({drawer, other});
           l.Hold();
         }
         // The loop ends with the drawer plugged, as acknowledged. This last removal leaves the
         // single difference: forty changes before it add no updates of their own.
         l.Observe({other});
         l.Hold();
       },
       60000,
       {"*0001=UNAVAILABLE"},
       1},
      {"taken: the back end equals the box", ack("UNAVAILABLE"), 60100, {}, 0},
  });
}

TEST(StatusLedger, UnregisteredPeripheralsWaitAndTheBackEndsListIsItsWordUnlessAnUpdateCameLater) {
  const SeenPeripheral unregistered{kDrawer, true, false, true};
  const SeenPeripheral registered{kDrawer, true, true, true};
  const SeenPeripheral cannotPrint{kOther, false, true, true};
  run({
      {"not registered: nothing is sent", attached({unregistered}), 0, {}, 0},
      {"came and went unregistered: still nothing", attached({}), 10, {}, 0},
      {"a printer that cannot print is unavailable",
       attached({cannotPrint}),
       20,
       {"0002=UNAVAILABLE"},
       1},
      {"the list says the drawer (unattached) is available: its removal is due",
       [&](StatusLedger& l) {
         // A mark taken now makes this list the newest word. It also settles the printer's
         // UNAVAILABLE sent at 20, so only the drawer stays pending.
         l.NoteListed(l.Mark(), {{kDrawer, "AVAILABLE"}, {kOther, "UNAVAILABLE"}});
       },
       30,
       {"0001=UNAVAILABLE"},
       1},
      {"a list asked before that update answers after it: the update's answer counts",
       [&](StatusLedger& l) {
         l.Acknowledge(kDrawer->PeripheralUid, "UNAVAILABLE");
         // Mark 0 is older than the acknowledgement just made, so the listed AVAILABLE is ignored;
         // were it believed, the removal would be pending again.
         l.NoteListed(0, {{kDrawer, "AVAILABLE"}});
       },
       2000,
       {},
       0},
      {"a twin unplugged while the other stays: still available",
       [&](StatusLedger& l) {
         l.Observe({registered, {kTwin, true, true, true}});
         l.Observe({registered});
       },
       3000,
       {"0001=AVAILABLE"},
       1},
  });
}

// A back end that sends a job as soon as it reads AVAILABLE must find the peripheral's queue
// served: an attached peripheral is told once its command server runs, not before.
TEST(StatusLedger, AnAttachedPeripheralIsToldAvailableOnlyOnceItIsServed) {
  // Used twice with opposite results: before the drawer was ever served it holds the update back,
  // while after it was served once the same flags give AVAILABLE on replugging.
  const SeenPeripheral waiting{kDrawer, true, true, false};
  const SeenPeripheral served{kDrawer, true, true, true};
  run({
      {"attached and registered, its queue not served yet: nothing", attached({waiting}), 0, {}, 0},
      {"served: available", attached({served}), 10, {"0001=AVAILABLE"}, 1},
      {"taken", ack("AVAILABLE"), 20, {}, 0},
      {"unplugged: unavailable at once, served or not",
       attached({}),
       2000,
       {"0001=UNAVAILABLE"},
       1},
      {"taken", ack("UNAVAILABLE"), 2010, {}, 0},
      {"plugged again, its server still running from before: available",
       attached({waiting}),
       4000,
       {"0001=AVAILABLE"},
       1},
  });
}

}  // namespace
}  // namespace quorvel::agent
