// The kick-port drawer settings: what each text means, what is refused and what a refused one
// is taken for, with the log line that says so.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/log_capture.hpp"

namespace quorvel::config {
namespace {

struct DrawersCase {
  std::string text;
  bool ok;
  bool all;
  std::vector<std::string> ids;
};

TEST(KickDrawersSetting, WhichPrintersHaveADrawer) {
  const std::vector<DrawersCase> cases{
      {"", true, false, {}},
      {"  ", true, false, {}},
      {"all", true, true, {}},
      {" ALL ", true, true, {}},
      {"04b8:0202", true, false, {"04b8:0202"}},
      {"04B8:0202, 0416:5011", true, false, {"04b8:0202", "0416:5011"}},
      {"04b8", false, false, {}},
      {"04b8:0202,", false, false, {}},
      {"04b8:02g2", false, false, {}},
      {"all,04b8:0202", false, false, {}},
      {"none", false, false, {}},
  };
  for (const DrawersCase& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const auto parsed = ParseKickDrawers(c.text);
    ASSERT_EQ(static_cast<bool>(parsed), c.ok);
    if (!parsed) {
      EXPECT_NE(parsed.error().Text().find("all, or vid:pid ids separated by commas"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed->all, c.all);
    EXPECT_EQ(parsed->ids, c.ids);
  }
  KickDrawers some = *ParseKickDrawers("04b8:0202");
  EXPECT_TRUE(some.Has("04B8:0202"));
  EXPECT_FALSE(some.Has("0416:5011"));
  EXPECT_TRUE(ParseKickDrawers("all")->Has("0416:5011"));
  EXPECT_FALSE(ParseKickDrawers("")->Has("04b8:0202"));
}

TEST(KickDrawersSetting, WhichLevelMeansOpen) {
  EXPECT_EQ(*ParseDrawerOpenLevel(""), DrawerOpenLevel::Low);
  EXPECT_EQ(*ParseDrawerOpenLevel("low"), DrawerOpenLevel::Low);
  EXPECT_EQ(*ParseDrawerOpenLevel(" High "), DrawerOpenLevel::High);
  for (const char* bad : {"open", "1", "hi", "high low"}) {
    const auto parsed = ParseDrawerOpenLevel(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().Text().find("(high or low)"), std::string::npos);
  }
}

TEST(KickDrawersSetting, ABadValueIsLoggedAndTakenAsUnset) {
  test::LogCapture log;
  const KickDrawers drawers = KickDrawersSetting(
      {{"QUORVEL_KICK_DRAWERS", "04b8"}, {"QUORVEL_KICK_DRAWER_OPEN", "sideways"}});
  EXPECT_EQ(drawers, KickDrawers{});
  EXPECT_NE(log.Text().find("QUORVEL_KICK_DRAWERS: '04b8' is no vid:pid id (all, or vid:pid "
                            "ids separated by commas); no printer's drawer is kicked"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("QUORVEL_KICK_DRAWER_OPEN: unknown level 'sideways' (high or low); "
                            "open when pin 3 is low"),
            std::string::npos);
  const KickDrawers set =
      KickDrawersSetting({{"QUORVEL_KICK_DRAWERS", "all"}, {"QUORVEL_KICK_DRAWER_OPEN", "high"}});
  EXPECT_TRUE(set.all);
  EXPECT_EQ(set.openLevel, DrawerOpenLevel::High);
}

}  // namespace
}  // namespace quorvel::config
