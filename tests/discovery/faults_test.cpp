#include "discovery/faults.hpp"

#include <gtest/gtest.h>

namespace quorvel::discovery {
namespace {

// Bus, address, vendor id and product id, in that order: kPrinter appears in the messages as
// 04b8:0202 on bus 1 address 5.
const BusDevice kPrinter{1, 5, 0x04b8, 0x0202};
const BusDevice kDrawer{1, 6, 0x06e5, 0x0001};
const FaultClock::time_point kT0{std::chrono::seconds(1'000'000)};

const Error kDenied(
    "open 04b8:0202: Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS)");
const Error kStalled("manufacturer of 04b8:0202: reading string descriptor 1: Pipe error",
                     ErrorCode::Io);
// Carries ErrorCode::NoDevice, which the tests expect to stay silent the first time and to become
// a fault when it comes twice in a row.
const Error kGone("open 04b8:0202: No such device (it may have been disconnected)",
                  ErrorCode::NoDevice);

// One step of a device's life at the monitor: a failed or a working add, or a poll that saw
// only `allowed`.
struct Step {
  enum { Fail, Work, Keep } kind;
  // Dereferenced for a Fail step, so such a step must set it; Work and Keep leave it null.
  const Error* error = nullptr;
  bool logged = false;  // the step gives a line
  size_t told = 0;      // faults shown afterwards
};

TEST(DeviceFaults, TellsEachDeviceOncePerCauseAndWhenItWorks) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a failure at every poll is told once",
       {{Step::Fail, &kDenied, true, 1},
        {Step::Fail, &kDenied, false, 1},
        {Step::Fail, &kDenied, false, 1}}},
      {"another cause is told again",
       {{Step::Fail, &kDenied, true, 1},
        {Step::Fail, &kStalled, true, 1},
        {Step::Fail, &kStalled, false, 1},
        {Step::Fail, &kDenied, true, 1}}},
      {"working after a fault is told, and a later fault again",
       {{Step::Fail, &kStalled, true, 1},
        {Step::Work, nullptr, true, 0},
        {Step::Work, nullptr, false, 0},
        {Step::Fail, &kStalled, true, 1}}},
      {"a device that works at once says nothing", {{Step::Work, nullptr, false, 0}}},
      {"gone while being added is no fault, then works silently",
       {{Step::Fail, &kGone, false, 0}, {Step::Work, nullptr, false, 0}}},
      {"still there and still answering 'no device' is one",
       {{Step::Fail, &kGone, false, 0},
        {Step::Fail, &kGone, true, 1},
        {Step::Fail, &kGone, false, 1}}},
      {"gone from the bus: forgotten without a word, told afresh when back",
       {{Step::Fail, &kDenied, true, 1},
        {Step::Keep, nullptr, false, 0},
        {Step::Fail, &kDenied, true, 1}}},
  };
  // In the 'no device' case the first kGone gives no line and 0 faults, the second a line and 1
  // fault, the third no line but still 1 fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFaults faults;
    int at = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(at++);
      std::optional<std::string> line;
      if (step.kind == Step::Fail) line = faults.Failed(kPrinter, *step.error, kT0);
      if (step.kind == Step::Work) line = faults.Worked(kPrinter);
      // Names just the drawer as present, so the printer's fault is dropped. No line is produced
      // here, which is why a Keep step must have logged false.
      if (step.kind == Step::Keep) faults.Keep({kDrawer});
      EXPECT_EQ(line.has_value(), step.logged) << line.value_or("");
      EXPECT_EQ(faults.Current().size(), step.told);
    }
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(DeviceFaults, LinesNameTheDeviceItsPlaceAndTheCause) {
  DeviceFaults faults;
  EXPECT_EQ(faults.Failed(kPrinter, kDenied, kT0),
            "Cannot use the USB device 04b8:0202 on bus 1 address 5, trying again at every poll: " +
                kDenied.Text());
  EXPECT_FALSE(faults.Failed(kDrawer, kGone, kT0));
  // The drawer is absent because its first kGone gave neither a line nor an entry.
  EXPECT_EQ(faults.Current(), (std::vector<DeviceFault>{{kPrinter, kDenied.Text(), kT0}}));
  // The cause that changes is dated anew; the same one keeps its first date.
  EXPECT_TRUE(faults.Failed(kPrinter, kStalled, kT0 + std::chrono::seconds(5)));
  // Failures come at 0, 5 and 10 s: the cause changes at 5 and repeats at 10, so since must stay
  // at 5 s.
  EXPECT_FALSE(faults.Failed(kPrinter, kStalled, kT0 + std::chrono::seconds(10)));
  EXPECT_EQ(faults.Current().at(0).since, kT0 + std::chrono::seconds(5));
  faults.Keep({kPrinter});  // the drawer went: its first "no device" is forgotten
  // Had Keep left the drawer's earlier kGone in place, this would be the second in a row and would
  // return a line.
  EXPECT_FALSE(faults.Failed(kDrawer, kGone, kT0));
  EXPECT_EQ(faults.Worked(kPrinter), "The USB device 04b8:0202 on bus 1 address 5 works now");
  EXPECT_TRUE(faults.Current().empty());
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(AllowListWatch, TellsOncePerChange) {
  const Result<std::string> missing = Fail("open allowed_peripherals.txt: No such file");
  const Result<std::string> denied = Fail("open allowed_peripherals.txt: Permission denied");
  const Result<std::string> readable = std::string("04b8:0202\n");
  AllowListWatch watch;
  EXPECT_FALSE(watch.Read("allowed_peripherals.txt", readable));
  EXPECT_EQ(watch.Read("allowed_peripherals.txt", missing),
            "Cannot read the allow-list, no device is allowed until it can be read: open "
            "allowed_peripherals.txt: No such file");
  EXPECT_FALSE(watch.Read("allowed_peripherals.txt", missing));
  EXPECT_TRUE(watch.Read("allowed_peripherals.txt", denied));
  EXPECT_FALSE(watch.Read("allowed_peripherals.txt", denied));
  EXPECT_EQ(watch.Read("allowed_peripherals.txt", readable),
            "The allow-list allowed_peripherals.txt can be read again");
  EXPECT_FALSE(watch.Read("allowed_peripherals.txt", readable));
  // The recovery ended the earlier failure, so the missing-file error that was told before is told
  // again.
  EXPECT_TRUE(watch.Read("allowed_peripherals.txt", missing));
}

}  // namespace
}  // namespace quorvel::discovery

namespace quorvel::discovery {
namespace {

TEST(IgnoredDevices, TellsEachDeviceOncePerReasonWhileItStaysPlugged) {
  const std::string vendor = *IgnoreReason(0xff);
  const std::string misc = *IgnoreReason(0xef);
  const BusDevice replugged{1, 7, 0x04b8, 0x0202};
  using Seen = std::vector<std::pair<BusDevice, std::string>>;
  struct Poll {
    Seen seen;
    size_t lines;  // new lines this poll
    size_t shown;  // devices shown afterwards
  };
  struct Case {
    const char* name;
    std::vector<Poll> steps;
  } cases[] = {
      {"told once, shown while plugged",
       {{{{kPrinter, vendor}}, 1, 1}, {{{kPrinter, vendor}}, 0, 1}, {{{kPrinter, vendor}}, 0, 1}}},
      {"another reason is told again", {{{{kPrinter, vendor}}, 1, 1}, {{{kPrinter, misc}}, 1, 1}}},
      {"gone: forgotten, told afresh when back",
       {{{{kPrinter, vendor}}, 1, 1}, {{}, 0, 0}, {{{kPrinter, vendor}}, 1, 1}}},
      {"plugged again elsewhere is another device",
       {{{{kPrinter, vendor}}, 1, 1}, {{{replugged, vendor}}, 1, 1}}},
      {"two devices, each once",
       {{{{kPrinter, vendor}, {kDrawer, vendor}}, 2, 2}, {{{kDrawer, vendor}}, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IgnoredDevices ignored;
    FaultClock::time_point now = kT0;
    for (const Poll& step : c.steps) {
      now += std::chrono::seconds(5);
      const auto lines = ignored.Poll(step.seen, now);
      EXPECT_EQ(lines.size(), step.lines);
      EXPECT_EQ(ignored.Current().size(), step.shown);
    }
  }
  IgnoredDevices one;
  const auto lines = one.Poll({{kPrinter, vendor}}, kT0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Ignoring the allowed USB device 04b8:0202 on bus 1 address 5: device class 255 "
            "(vendor-specific): only devices of class 0, whose interfaces tell what they are, "
            "are used");
  (void)one.Poll({{kPrinter, vendor}}, kT0 + std::chrono::seconds(5));
  EXPECT_EQ(one.Current().front().since, kT0) << "since it was first seen";
}

TEST(IgnoredDevices, OnlyDeviceClassZeroIsUsed) {
  EXPECT_FALSE(IgnoreReason(0));
  for (uint8_t cls : {0x02, 0x07, 0x09, 0xef, 0xff}) {
    SCOPED_TRACE(cls);
    ASSERT_TRUE(IgnoreReason(cls));
    EXPECT_EQ(IgnoreReason(cls)->rfind("device class " + std::to_string(cls), 0), 0u);
  }
}

}  // namespace
}  // namespace quorvel::discovery
