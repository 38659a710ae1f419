// The box queue's commands: "version" and "status" exactly, everything else "unknown action";
// the status document is the snapshot's gathering, bounded whatever the bus holds.

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/box_commands.hpp"
#include "agent/state.hpp"
#include "agent/status_snapshot.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::agent {
namespace {

std::string hex4(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(BoxAction, AnswersVersionAndStatusExactlyAndNothingIsKept) {
  int gathered = 0;
  const auto status = [&] {
    ++gathered;
    return nlohmann::json{{"enrolment", {{"stage", "enrolled"}}}};
  };
  const ActionResult version = Action("version", status);
  EXPECT_EQ(version.reply, "v.2.0.0\n");
  EXPECT_EQ(version.reply.size(), 8u);
  EXPECT_EQ(version.contentType, "");

  const ActionResult answer = Action("status", status);
  EXPECT_EQ(answer.contentType, "application/json");
  const auto document = nlohmann::json::parse(answer.reply, nullptr, false);
  ASSERT_TRUE(document.is_object()) << answer.reply;
  EXPECT_EQ(document["enrolment"]["stage"], "enrolled");
  EXPECT_TRUE(document["writtenAt"].is_string());
  EXPECT_EQ(gathered, 1);

  for (const char* request : {"Version", "version ", "version\n", "", "print", " version", "Status",
                              "status\n", " status", "STATUS", "status "}) {
    const ActionResult result = Action(request, status);
    EXPECT_EQ(result.reply, "unknown action") << "[" << request << "]";
    EXPECT_EQ(result.contentType, "") << "[" << request << "]";
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.readOnly);
  }
  EXPECT_EQ(gathered, 1) << "only \"status\" gathers";
  EXPECT_FALSE(version.error);
  EXPECT_FALSE(answer.error);
  EXPECT_TRUE(version.readOnly);
  EXPECT_TRUE(answer.readOnly);
}

// A device's own name is whatever its descriptors say: not UTF-8, the answer is still JSON.
TEST(BoxAction, AnswersJsonWhateverBytesADeviceNamedItselfWith) {
  const ActionResult answer = Action("status", [] {
    return nlohmann::json{{"name", std::string("EPSON \xff\xfe")}};
  });
  const auto document = nlohmann::json::parse(answer.reply, nullptr, false);
  ASSERT_TRUE(document.is_object()) << answer.reply;
  EXPECT_EQ(document["name"].get<std::string>().substr(0, 6), "EPSON ");
}

// A bus full of allow-listed devices with long names, a long allow-list: the document keeps
// its bound and says how many it left out.
TEST(BoxStatusDocument, IsBoundedWhateverTheBusAndTheAllowListHold) {
  test::TempDir dir;
  std::string allowList;
  for (int i = 0; i < 50; ++i)
    allowList += "04b8:" + hex4(i) + "\n";
  dir.WriteFile("allowed_peripherals.txt", allowList);
  ProcessState state({}, dir.Path());
  constexpr int kListed = 40;
  for (int i = 0; i < kListed; ++i) {
    auto record = std::make_shared<peripheral::Peripheral>();
    record->QuorvelUid = "q1";
    record->VendorId = "04b8";
    record->ProductId = hex4(i);
    record->PeripheralUid = record->Uid();
    record->Type = "RECEIPT_PRINTER";
    record->Name = std::string(4000, 'n');
    state.Peripherals().Add(record, nullptr);
  }
  const nlohmann::json status = gatherStatus(state);
  ASSERT_EQ(status["peripherals"].size(), kMaxListed);
  EXPECT_EQ(status["peripheralsLeftOut"], kListed - kMaxListed);
  EXPECT_EQ(status["peripherals"][0]["name"].get<std::string>().size(), kMaxText);
  EXPECT_EQ(status["allowList"]["entries"].size(), kMaxListed);
  EXPECT_EQ(status["allowList"]["entriesLeftOut"], 50 - kMaxListed);
  EXPECT_EQ(status["usb"]["unusableLeftOut"], 0);
  const std::string reply = Action("status", [&] { return status; }).reply;
  EXPECT_LT(reply.size(), 64u * 1024) << reply.size();
  EXPECT_FALSE(status["process"]["platform"]["machine"].get<std::string>().empty());
  EXPECT_GE(status["process"]["uptimeSeconds"].get<long long>(), 0);
}

}  // namespace
}  // namespace quorvel::agent
