// quorvelctl allow: which ids it takes, its edits of the allow-list and the local udev rules, and
// the command itself on a temporary working directory and rules directory.

#include "allow.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allow_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::test {
namespace {

using namespace quorvel::ctl;
namespace fs = std::filesystem;

// ParseDeviceId hands back the id in lower case, whatever case was typed. The other edits in this
// file work on that form, so 04B8:0E20 has to come out as 04b8:0e20.
TEST(AllowIds, OnlyFourHexDigitsEachAreTaken) {
  // Typed text first, expected id second. 0000:0000 and ffff:FFFF are the two ends of the range:
  // the form is checked, not whether such a vendor exists.
  const std::vector<std::pair<std::string, std::string>> accepted{
      {"04b8:0202", "04b8:0202"}, {"04B8:0E20", "04b8:0e20"}, {"0416:5011", "0416:5011"},
      {"ffff:FFFF", "ffff:ffff"}, {"0000:0000", "0000:0000"},
  };
  for (const auto& [text, id] : accepted) {
    auto parsed = ParseDeviceId(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, id);
  }
  // Signs and 0x prefixes are here because number parsers such as strtoul would take them. An id
  // ends up between quotes in a udev rule, so a quote or line break that got through could add
  // keys or a whole rule. The NUL case has the right length, 5 + 1 + 3 = 9 characters, and needs
  // the explicit length to survive; its literal is split so that the digits after \0 are not read
  // as part of an octal escape.
  const std::vector<std::string> refused{
      "",
      "04b8",
      "04b8:",
      "04b8:020",
      "04b8:02021",
      "4b8:0202",
      "04b8-0202",
      "04b80202",
      " 04b8:0202",
      "04b8:0202 ",
      "04b8:0202\n",
      "04b8:02g2",
      "0x4b:0202",
      "04b8::202",
      "+4b8:0202",
      "../../etc/x",
      "04b8:0202\"",
      std::string("04b8:\0"
                  "202",
                  9),
      R"(04b8:0202", GROUP="root)",
      "04b8:0202\nSUBSYSTEM==\"usb\", MODE=\"0666\"",
  };
  for (const auto& text : refused) {
    auto parsed = ParseDeviceId(text);
    EXPECT_FALSE(parsed) << "took \"" << text << "\"";
    // EXPECT_FALSE lets the test go on, and a result that did parse has no error to look at.
    if (!parsed) {
      EXPECT_NE(parsed.error().Text().find("four hex digits"), std::string::npos);
      // Some refused inputs hold a line break themselves, so a message that repeated its input raw
      // would spread over several lines.
      EXPECT_EQ(parsed.error().Text().find('\n'), std::string::npos) << "control bytes echoed";
    }
  }
}

TEST(AllowListEdits, AddOnceRemoveEveryMentionKeepTheRest) {
  struct Case {
    // The three texts form a chain: content plus id gives with, and with minus id gives without.
    // Removal therefore starts from the edited text, which is why a missing final line break is
    // not restored.
    std::string name, content, id, with, without;
  };
  const std::string added = "0416:5011 added by quorvelctl allow\n";
  // A line goes as a whole, note included, once no lower-case id is left on it; otherwise only the
  // id and one space are cut. Cutting must repeat: 0416:0416:50115011 without its middle 0416:5011
  // closes up to 0416: + 5011, the same id again, and a single pass would leave the device
  // allowed.
  const std::vector<Case> cases{
      {"empty file", "", "0416:5011", added, ""},
      {"the sample's lines stay", "Header text.\n\n04b8:0202 receipt printer\n", "0416:5011",
       "Header text.\n\n04b8:0202 receipt printer\n" + added,
       "Header text.\n\n04b8:0202 receipt printer\n"},
      {"no final line break", "04b8:0202 printer", "0416:5011", "04b8:0202 printer\n" + added,
       "04b8:0202 printer\n"},
      {"already listed: unchanged", "a\n0416:5011 shop's own note\nb\n", "0416:5011",
       "a\n0416:5011 shop's own note\nb\n", "a\nb\n"},
      {"listed twice: both go", "0416:5011\nx\n0416:5011 again\n", "0416:5011",
       "0416:5011\nx\n0416:5011 again\n", "x\n"},
      {"a line with another id keeps it", "04b8:0202 0416:5011 both\n", "0416:5011",
       "04b8:0202 0416:5011 both\n", "04b8:0202 both\n"},
      {"an id formed by the cut goes too", "0416:0416:50115011\n", "0416:5011",
       "0416:0416:50115011\n", ""},
      // Upper-case digits allow nothing to the agent, so they keep no line either.
      {"a line left with an upper-case id only", "0416:5011 04B8:0202\n", "0416:5011",
       "0416:5011 04B8:0202\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowListWith(c.content, c.id), c.with);
    EXPECT_EQ(AllowListWith(c.with, c.id), c.with) << "a second add changes nothing";
    const std::string without = AllowListWithout(c.with, c.id);
    EXPECT_EQ(without, c.without);
    EXPECT_FALSE(AllowListHas(without, c.id)) << "the agent would still allow it";
  }
}

// These functions work on text alone; the empty string stands for no rules file, both going in and
// coming out.
TEST(LocalRulesEdits, OneRuleAnIdInThePackagesFormAndNothingLeftMeansNoFile) {
  EXPECT_EQ(RuleLine("0416:5011"),
            R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0416", )"
            R"(ATTR{idProduct}=="5011", MODE="0660", GROUP="quorvel")");
  const std::string one = RulesWith("", "0416:5011");
  // rfind with position 0 can match only at the start, so this asks whether the text begins with a
  // comment line.
  EXPECT_EQ(one.rfind("# ", 0), 0u) << one;
  EXPECT_TRUE(RulesHave(one, "0416:5011"));
  EXPECT_FALSE(RulesHave(one, "0416:5012"));
  EXPECT_EQ(RulesWith(one, "0416:5011"), one);
  const std::string two = RulesWith(one, "1fc9:2016");
  // The second rule is appended by itself; the comment at the top is written only when the text
  // starts out empty.
  EXPECT_EQ(two, one + RuleLine("1fc9:2016") + "\n");
  EXPECT_EQ(RulesWithout(two, "1fc9:2016"), one);
  // With the last rule gone the leading comment goes too, so the result is empty rather than a
  // file of comments.
  EXPECT_EQ(RulesWithout(one, "0416:5011"), "");
  // An operator's own rule in the file is kept, and keeps the file.
  const std::string own = one + "SUBSYSTEM==\"tty\", GROUP=\"dialout\"\n";
  // The expected text is the leading comment, cut just before the tool's own rule, followed
  // directly by the operator's rule.
  EXPECT_EQ(RulesWithout(own, "0416:5011"),
            one.substr(0, one.find("SUBSYSTEM")) + "SUBSYSTEM==\"tty\", GROUP=\"dialout\"\n");
}

class AllowCommand : public ::testing::Test {
 protected:
  // Each test starts from a filled list with mode 0640, set explicitly so that a rewrite that
  // falls back to default permissions shows up.
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(rules_);
    dir_.WriteFile("box/allowed_peripherals.txt", kSample);
    ::chmod(list_.c_str(), 0640);
  }

  CtlRun allow(std::vector<std::string> args, const fs::path& path = {}) {
    args.insert(args.begin(), {"allow", "--dir", work_.string(), "--rules-dir", rules_.string()});
    return RunCtl(dir_, args, (path.empty() ? UdevadmStandIn(dir_) : path).string());
  }
  // Reading also deletes the log, so each call returns what udevadm was asked since the previous
  // one, or "" if it was not run.
  std::string udevCalls() {
    std::string calls = fs::exists(dir_ / "udevadm.log") ? dir_.ReadFile("udevadm.log") : "";
    fs::remove(dir_ / "udevadm.log");
    return calls;
  }
  std::string rules() { return dir_.ReadFile("rules/61-quorvel-local.rules"); }

  // The heading and the blank line name no device; edits have to leave them alone as well.
  static constexpr const char* kSample =
      "The USB devices quorvel may drive.\n\n04b8:0202 receipt printer\n06e5:0001 cash drawer\n";
  const std::string trigger0416_ =
      "trigger --action=change --subsystem-match=usb --property-match=DEVTYPE=usb_device "
      "--attr-match=idVendor=0416 --attr-match=idProduct=5011\n";
  // Must stay the first of these path members: work_, rules_ and list_ are initialised from it, in
  // declaration order.
  TempDir dir_;
  fs::path work_ = dir_ / "box", rules_ = dir_ / "rules";
  fs::path list_ = work_ / "allowed_peripherals.txt";
};

// Six runs on one directory, each building on the files the one before left, so the steps cannot
// be reordered.
TEST_F(AllowCommand, AllowsThenRemovesIdempotentlyAndKeepsTheListsOtherLinesAndAccess) {
  // As root the list gets another owner (the agent's, on a box), which a rewrite must keep.
  const bool root = ::geteuid() == 0;
  // Only root may give a file away; for anyone else the chown below names the current owner and
  // changes nothing.
  const uid_t owner = root ? 4242 : ::geteuid();
  const gid_t group = root ? 4343 : ::getegid();
  ASSERT_EQ(::chown(list_.c_str(), owner, group), 0);

  auto run = allow({"0416:5011"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"),
            std::string(kSample) + "0416:5011 added by quorvelctl allow\n");
  EXPECT_EQ(rules(), RulesWith("", "0416:5011"));
  // The exact text pins the order: rules are reloaded before the trigger, or the device would be
  // handled by the old ones, and settle then waits for udev to finish.
  EXPECT_EQ(udevCalls(), "control --reload\n" + trigger0416_ + "settle --timeout=10\n");
  EXPECT_NE(run.out.find("no restart needed"), std::string::npos) << run.out;
  struct stat info {};
  ASSERT_EQ(::stat(list_.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the agent's group must still read its list";
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_gid, group);
  ASSERT_EQ(::stat((rules_ / kLocalRulesFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Again, options after the id: nothing changes; udev is told again all the same (a device
  // plugged in since then gets its mode too).
  run =
      RunCtl(dir_, {"allow", "0416:5011", "--rules-dir", rules_.string(), "--dir", work_.string()},
             UdevadmStandIn(dir_).string());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("already"), std::string::npos) << run.out;
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"),
            std::string(kSample) + "0416:5011 added by quorvelctl allow\n");
  EXPECT_EQ(rules(), RulesWith("", "0416:5011"));
  EXPECT_EQ(udevCalls(), "control --reload\n" + trigger0416_ + "settle --timeout=10\n");

  // A second device shares the file; removing the first keeps the second's rule.
  ASSERT_EQ(allow({"1FC9:2016"}).status, 0);
  run = allow({"--remove", "0416:5011"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"),
            std::string(kSample) + "1fc9:2016 added by quorvelctl allow\n");
  EXPECT_EQ(rules(), RulesWith("", "1fc9:2016"));
  // The log now covers both the add of 1fc9:2016 and this removal. Only the removal triggers for
  // 0416, so finding that line is enough.
  EXPECT_NE(udevCalls().find(trigger0416_), std::string::npos)
      << "the device goes back to udev's defaults";

  run = allow({"--remove", "1fc9:2016"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"), kSample);
  EXPECT_FALSE(fs::exists(rules_ / kLocalRulesFileName)) << "nothing of the tool is left";
  ASSERT_EQ(::stat(list_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, owner);

  // Removing an id that is not listed succeeds, with a message, so a repeated removal does not
  // fail.
  run = allow({"--remove", "1fc9:2016"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("is not in"), std::string::npos) << run.out;
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"), kSample);
}

TEST_F(AllowCommand, RefusalsAndFailuresChangeNothingAndSaySo) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // 2 for a command line the tool does not accept, 1 for a run that fails later.
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"bad id", {"04b8:0202\""}, 2, "four hex digits"},
      {"two ids", {"04b8:0202", "0416:5011"}, 2, "usage:"},
      {"no id", {}, 2, "usage:"},
      {"unknown option", {"--force", "0416:5011"}, 2, "unknown option --force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = allow(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  auto run = RunCtl(
      dir_,
      {"allow", "--dir", (dir_ / "absent").string(), "--rules-dir", rules_.string(), "0416:5011"},
      UdevadmStandIn(dir_).string());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not a directory"), std::string::npos) << run.err;
  // The log has not been read before in this test, so the empty result covers the refused command
  // lines above too.
  EXPECT_EQ(udevCalls(), "");
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"), kSample);
  EXPECT_FALSE(fs::exists(rules_ / kLocalRulesFileName));

  // udev takes the rule but cannot apply it: the agent is not sent to a device it cannot open.
  run = allow({"0416:5011"}, UdevadmStandIn(dir_, "trigger"));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("udevadm trigger failed"), std::string::npos) << run.err;
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"), kSample);
}

// A missing udevadm is reported but is no failure, unlike one that runs and fails: the exit status
// stays 0 and both files are written.
TEST_F(AllowCommand, WithoutUdevTheFilesAreWrittenAndANewListIsTheAgentsToRead) {
  fs::remove(list_);
  fs::create_directories(dir_ / "empty");
  const auto run = allow({"0416:5011"}, dir_ / "empty");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("udevadm not found"), std::string::npos) << run.out;
  EXPECT_EQ(dir_.ReadFile("box/allowed_peripherals.txt"), "0416:5011 added by quorvelctl allow\n");
  EXPECT_TRUE(RulesHave(rules(), "0416:5011"));
  struct stat list {
  }, work{};
  ASSERT_EQ(::stat(list_.c_str(), &list), 0);
  ASSERT_EQ(::stat(work_.c_str(), &work), 0);
  EXPECT_EQ(list.st_mode & 07777, 0640u);
  // There is no earlier list to copy access from, so the new one takes owner and group from its
  // directory.
  EXPECT_EQ(list.st_uid, work.st_uid);
  EXPECT_EQ(list.st_gid, work.st_gid);

  // Both files in one directory: locked once, not waited for forever.
  const auto same =
      RunCtl(dir_, {"allow", "--dir", work_.string(), "--rules-dir", work_.string(), "1fc9:2016"},
             (dir_ / "empty").string());
  // A run that waited for a lock it already held would not end by itself and would meet RunCtl's
  // 60 s limit.
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(RulesHave(dir_.ReadFile("box/61-quorvel-local.rules"), "1fc9:2016"));
}

TEST_F(AllowCommand, HelpTellsTheOptions) {
  // Only the first list spells out its type: the element type is deduced from it, and the other
  // braces convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"allow", "--help"}, {"help", "allow"}, {"--help"}}) {
    // The PATH directory does not exist, so help has to work without finding udevadm.
    const auto run = RunCtl(dir_, args, "/nonexistent");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("allow"), std::string::npos) << run.out;
  }
  EXPECT_NE(RunCtl(dir_, {"allow", "--help"}, "/nonexistent").out.find("--rules-dir"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::test
