/*
 * Checks how successive polls turn a list of connected devices and a list of existing records into
 * additions and removals, and how vendor and product ids become an identity, a type and a match in
 * allow-list text. A poll's answer depends on the polls before it, so each tracker test builds its
 * own tracker and the order of its calls matters. The tests pass the record list by hand: a
 * planned change shows up in the next poll only if the test puts it there.
 */
#include "discovery/tracker.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "discovery/classification.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::discovery {
namespace {

// The three printers share vendor and product ids and differ only in the second number, so a
// comparison by ids alone would confuse them.
const BusDevice kPrinter{1, 5, 0x04b8, 0x0202};
const BusDevice kPrinterTwin{1, 6, 0x04b8, 0x0202};
const BusDevice kPrinterReplugged{1, 9, 0x04b8, 0x0202};
const BusDevice kDrawer{2, 3, 0x06e5, 0x0001};

using Devices = std::vector<BusDevice>;
using Indexes = std::vector<size_t>;

TEST(DeviceTracker, DeviceIsAddedAtTheSecondPollThatSeesIt) {
  DeviceTracker tracker;
  auto first = tracker.Poll({kPrinter, kDrawer}, {});
  EXPECT_TRUE(first.toAdd.empty());
  auto second = tracker.Poll({kPrinter, kDrawer}, {});
  EXPECT_EQ(second.toAdd, (Devices{kPrinter, kDrawer}));
  // Both devices now have records, so the plan is empty in both directions.
  auto third = tracker.Poll({kPrinter, kDrawer}, {kPrinter, kDrawer});
  EXPECT_TRUE(third.toAdd.empty());
  EXPECT_TRUE(third.toRemove.empty());
}

TEST(DeviceTracker, SecondDeviceBesideOneWithARecordGetsItsOwnRecord) {
  DeviceTracker tracker;
  tracker.Poll({kPrinter}, {kPrinter});
  // The twin is new at this poll and must wait one more, although a device with the same ids
  // already has a record.
  EXPECT_TRUE(tracker.Poll({kPrinter, kPrinterTwin}, {kPrinter}).toAdd.empty());
  EXPECT_EQ(tracker.Poll({kPrinter, kPrinterTwin}, {kPrinter}).toAdd, (Devices{kPrinterTwin}));
}

TEST(DeviceTracker, ReplugBetweenPollsRemovesTheOldRecordAndAddsTheNewDevice) {
  DeviceTracker tracker;
  tracker.Poll({kPrinter}, {kPrinter});
  auto atReplug = tracker.Poll({kPrinterReplugged}, {kPrinter});
  // Removals are positions in the record list passed to that poll, here the old printer at 0. The
  // replugged device has been seen once, so its addition waits for the next poll.
  EXPECT_EQ(atReplug.toRemove, (Indexes{0}));
  EXPECT_TRUE(atReplug.toAdd.empty());
  EXPECT_EQ(tracker.Poll({kPrinterReplugged}, {}).toAdd, (Devices{kPrinterReplugged}));
}

TEST(DeviceTracker, EveryGoneRecordIsRemovedAtTheSamePollInListOrder) {
  DeviceTracker tracker;
  // The records stand in a different order from the devices: drawer 0, printer 1, twin 2.
  // Following device order would give {1, 0} instead of {0, 1}.
  tracker.Poll({kPrinter, kDrawer, kPrinterTwin}, {kDrawer, kPrinter, kPrinterTwin});
  auto plan = tracker.Poll({kPrinterTwin}, {kDrawer, kPrinter, kPrinterTwin});
  EXPECT_EQ(plan.toRemove, (Indexes{0, 1}));
}

TEST(DeviceTracker, UnpluggingOneOfTwoTwinsRemovesOnlyItsRecord) {
  DeviceTracker tracker;
  tracker.Poll({kPrinter, kPrinterTwin}, {kPrinter, kPrinterTwin});
  EXPECT_EQ(tracker.Poll({kPrinterTwin}, {kPrinter, kPrinterTwin}).toRemove, (Indexes{0}));
}

TEST(DeviceTracker, DeviceSeenOnlyOnceIsNeverAdded) {
  DeviceTracker tracker;
  tracker.Poll({}, {});
  tracker.Poll({kPrinter}, {});
  EXPECT_TRUE(tracker.Poll({}, {}).toAdd.empty());
  // The empty poll in between cancels the first sighting, so two sightings count only when they
  // are consecutive.
  EXPECT_TRUE(tracker.Poll({kPrinter}, {}).toAdd.empty());
}

TEST(Classification, IdentityAndTypeTable) {
  struct Case {
    uint16_t vid, pid;
    const char* identity;
    const char* type;
  };
  // Ids such as 0x00ef pin the zero padding and lower-case digits; the last row pins the empty
  // type for an id that has none.
  const Case cases[] = {
      {0x04b8, 0x0202, "04b8:0202", "RECEIPT_PRINTER"},
      {0x04b8, 0x0e20, "04b8:0e20", "RECEIPT_PRINTER"},
      {0x03f0, 0x0f56, "03f0:0f56", "RECEIPT_PRINTER"},
      {0x1504, 0x0101, "1504:0101", "RECEIPT_PRINTER"},
      {0x154f, 0x1300, "154f:1300", "RECEIPT_PRINTER"},
      {0x154f, 0x154f, "154f:154f", "RECEIPT_PRINTER"},
      {0x0a5f, 0x011c, "0a5f:011c", "BARCODE_PRINTER"},
      {0x0a5f, 0x0185, "0a5f:0185", "BARCODE_PRINTER"},
      {0x06e5, 0x0001, "06e5:0001", "CASH_DRAWER"},
      {0xabcd, 0x00ef, "abcd:00ef", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceIdentity(c.vid, c.pid), c.identity);
    EXPECT_EQ(TypeForIdentity(c.identity), c.type) << c.identity;
  }
}

TEST(Classification, AllowListIsAByteForByteSubstringTest) {
  EXPECT_TRUE(IsAllowed("04b8:0202", "04b8:0202\n06e5:0001\n"));
  EXPECT_TRUE(IsAllowed("04b8:0202", "x04b8:0202y"));
  EXPECT_FALSE(IsAllowed("04b8:0202", "04B8:0202"));
  EXPECT_FALSE(IsAllowed("04b8:0202", ""));
  // The explicit length keeps the leading NUL: 2 control bytes, 7 letters and 9 id characters make
  // 18. Without it the string would end up empty.
  EXPECT_TRUE(IsAllowed("06e5:0001", std::string("\0\x01garbage06e5:0001", 18)));
}

// The one reading of the file that the monitor (IsAllowed), the snapshot and the doctor
// (AllowListIds) and quorvelctl share: the ids it names, and that each of them is allowed and
// nothing else is.
TEST(Classification, AllowListNamesEveryLowerCaseIdWhereverItStands) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  // In the overlapping row, the nine-character windows at offsets 0 and 5 share the middle "0416",
  // and both are ids.
  const Case cases[] = {
      {"empty", "", {}},
      {"one per line, with notes",
       "# the shop's printers\n04b8:0202 receipt printer\n06e5:0001\tdrawer\n",
       {"04b8:0202", "06e5:0001"}},
      {"inside words, no final line break", "x04b8:0202y,0a5f:011c", {"04b8:0202", "0a5f:011c"}},
      {"repeated: once, in order of the first",
       "06e5:0001 04b8:0202 06e5:0001",
       {"06e5:0001", "04b8:0202"}},
      {"overlapping windows each count", "0416:0416:5011", {"0416:0416", "0416:5011"}},
      {"upper-case digits name nothing", "04B8:0202\nABCD:EF01\n04b8:0E20\n", {}},
      {"too short, wrong separator", "04b8:020 04b8-0202 04b8::0202 4b8:0202", {}},
      {"binary bytes around an id", std::string("\0\x01garbage06e5:0001\xff", 19), {"06e5:0001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowListIds(c.text), c.ids);
    for (const auto& id : c.ids)
      EXPECT_TRUE(IsAllowed(id, c.text)) << id;
    // Two of these appear in upper case in one row, so a match that ignored case would fail here.
    for (const char* other : {"04b8:0e20", "ffff:ffff", "abcd:ef01"})
      EXPECT_EQ(IsAllowed(other, c.text),
                std::find(c.ids.begin(), c.ids.end(), other) != c.ids.end())
          << other;
    // With a callback that accepts any id, the result tells whether the text names at least one.
    EXPECT_EQ(ScanAllowList(c.text, [](std::string_view) { return true; }), !c.ids.empty());
  }
}

TEST(Classification, AllowListFileIsReadWholeOrFailsWithItsName) {
  test::TempDir dir;
  dir.WriteFile("allowed_peripherals.txt", "04b8:0202");
  auto content = ReadAllowList((dir / "allowed_peripherals.txt").string());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "04b8:0202");
  auto missing = ReadAllowList((dir / "nope.txt").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("nope.txt"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::discovery
