#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace quorvel::config {
namespace {

TEST(BoxAction, AnswersVersionOnly) {
  EXPECT_EQ(Action("version").reply, "v.2.0.0\n");
  EXPECT_EQ(Action("version").reply.size(), 8u);
  for (const char* request : {"Version", "version ", "version\n", "", "print", " version"}) {
    const ActionResult result = Action(request);
    EXPECT_EQ(result.reply, "unknown action") << "[" << request << "]";
    EXPECT_FALSE(result.error);
  }
  EXPECT_FALSE(Action("version").error);
}

TEST(BoxQueue, IsNamedAfterTheBox) {
  EXPECT_EQ(BoxQueueName("7f3c"), "7f3c-quorvel");
  EXPECT_EQ(BoxQueueName(""), "-quorvel");
}

}  // namespace
}  // namespace quorvel::config
