// The queue type setting's values, and which refusals of a declaration mean "serve the queue as
// it is".

#include "broker/queue_type.hpp"

#include <gtest/gtest.h>

namespace quorvel::broker::detail {
namespace {

// Case is ignored but whitespace is not trimmed: "QUORUM" parses, while " quorum" and "quorum\n"
// are refused. An empty text counts as classic.
TEST(QueueTypeSetting, TakesBothTypesInAnyCaseAndRefusesTheRest) {
  struct Case {
    const char* text;
    // No value means that parsing must fail, not fall back to a default.
    std::optional<QueueType> type;
  };
  const Case cases[] = {
      {"", QueueType::Classic},        {"classic", QueueType::Classic},
      {"Classic", QueueType::Classic}, {"quorum", QueueType::Quorum},
      {"QUORUM", QueueType::Quorum},   {"stream", std::nullopt},
      {" quorum", std::nullopt},       {"quorum\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseQueueType(c.text);
    if (c.type) {
      // Stops the test here on a failed parse, since the next line dereferences the result.
      ASSERT_TRUE(parsed) << parsed.error().Text();
      EXPECT_EQ(*parsed, *c.type);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().Text().find("\"classic\" or \"quorum\""), std::string::npos);
    }
  }
}

TEST(QueueTypeMismatch, OnlyTheArgumentsTheTypeDecidesAreTakenAsTheyAre) {
  // Kept apart from the reasons because the expected result is the broker's text with this prefix
  // removed.
  const std::string prefix = "server channel error 406: PRECONDITION_FAILED - ";
  const std::string type =
      "inequivalent arg 'x-queue-type' for queue 'q' in vhost '/': received 'quorum' but current "
      "is 'classic'";
  const std::string single =
      "inequivalent arg 'x-single-active-consumer' for queue 'q' in vhost '/': received 'true' "
      "but current is 'none'";
  struct Case {
    std::string text;
    std::optional<std::string> reason;
  };
  // The 'durable' refusal has the same 406 prefix and wording, so the argument's name must decide.
  // The 403 text repeats the first 40 characters of a match, up to "for queu", and must still give
  // nothing.
  const Case cases[] = {
      {prefix + type, type},
      {prefix + single, single},
      {prefix + "inequivalent arg 'durable' for queue 'q' in vhost '/': received 'true' but "
                "current is 'false'",
       std::nullopt},
      {"server channel error 404: NOT_FOUND - no queue 'q' in vhost '/'", std::nullopt},
      {"server channel error 403: ACCESS_REFUSED - " + type.substr(0, 40), std::nullopt},
      {"connection lost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so an empty reason would not pass for no reason.
    EXPECT_EQ(inequivalentArguments(c.text), c.reason);
  }
}

}  // namespace
}  // namespace quorvel::broker::detail
