// Cash drawer commands through the real USB layer against emulated drawers.

#include "peripheral/drawer.hpp"
#include "support/log_capture.hpp"
#include "usb_fixture.hpp"

namespace quorvel::peripheral::test {
namespace {

class DrawerTest : public UsbPeripheralTest {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DrawerTest, OpenWritesTheOpenCommand) {
  auto drawer = attach(usbemu::CashDrawer(), "CASH_DRAWER");
  ActionResult result = CashDrawerOpen(list_, *drawer.record);
  EXPECT_EQ(result.reply, "OK");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(writes(drawer.plugged.id), (std::vector<Bytes>{Bytes{0x5E, 0x48, 0x48}}));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DrawerTest, StatusByteTellsOpenOrClosed) {
  auto drawer = attach(usbemu::CashDrawer(), "CASH_DRAWER");
  struct Case {
    Bytes answer;
    std::string reply;
    std::string error;  // empty: none
    std::string logged;
  };
  const std::vector<Case> cases{
      {{0x00}, "closed", "", "closed\n"},
      {{0x80}, "open", "", "open\n"},
      {{0x80, 0x00, 0x00}, "open", "", "open\n"},
      {{0x81}, "", "unknown status", ""},
      {{0x01}, "", "unknown status", ""},
      {{0x7F}, "", "unknown status", ""},
      {{}, "", "unknown status", ""},  // a read of no bytes
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(bed_->QueueAnswer(drawer.plugged.id, 0x81, c.answer));
    quorvel::test::LogCapture log;
    ActionResult result = CashDrawerStatus(list_, *drawer.record);
    const std::string name = "answer " + usbemu::ToHex(c.answer);
    EXPECT_EQ(result.reply, c.reply) << name;
    EXPECT_EQ(result.error ? result.error->Text() : "", c.error) << name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Text().ends_with(" " + c.logged)) << name << ": " << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "") << name;
    }
  }
  EXPECT_TRUE(writes(drawer.plugged.id).empty());  // nothing is written to read the status
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DrawerTest, EveryInEndpointIsAskedUntilOneTells) {
  auto drawer = attach(usbemu::CashDrawerTwoIn(), "CASH_DRAWER");
  struct Case {
    uint8_t first;   // endpoint 0x81
    uint8_t second;  // endpoint 0x83
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {0x7F, 0x80, "open"}, {0x80, 0x7F, "open"}, {0x7F, 0x00, "closed"}, {0x7F, 0x7F, ""}}) {
    ASSERT_TRUE(bed_->SetStandingAnswer(drawer.plugged.id, 0x81, {c.first}));
    ASSERT_TRUE(bed_->SetStandingAnswer(drawer.plugged.id, 0x83, {c.second}));
    ActionResult result = CashDrawerStatus(list_, *drawer.record);
    EXPECT_EQ(result.reply, c.reply) << int(c.first) << "/" << int(c.second);
    EXPECT_EQ(result.error.has_value(), c.reply.empty());
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DrawerTest, DrawerWithoutOutEndpointAnswersNotOk) {
  usbemu::DeviceSpec spec = usbemu::CashDrawer();
  spec.endpoints = {{0x81, usbemu::kInterrupt, 8}};
  auto drawer = attach(spec, "CASH_DRAWER");
  ActionResult result = Action(list_, *drawer.record, "open");
  EXPECT_EQ(result.reply, "NOT OK");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.outcome, Outcome::NotDone);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DrawerTest, FailedWriteAnswersNotOkWithTheError) {
  auto drawer = attach(usbemu::CashDrawer(), "CASH_DRAWER");
  ASSERT_TRUE(bed_->SetMode(drawer.plugged.id, usbemu::Mode::Stall));
  ActionResult result = CashDrawerOpen(list_, *drawer.record);
  EXPECT_EQ(result.reply, "NOT OK");
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->Text().find("stall"), std::string::npos) << result.error->Text();
  EXPECT_EQ(result.outcome, Outcome::NotDone) << "the drawer took no byte of the pulse";
}

TEST_F(DrawerTest, SilentDrawerTimesOut) {
  SetTransferTimeouts({300ms, 300ms});
  usbemu::DeviceSpec spec = usbemu::CashDrawer();
  spec.standingAnswers.clear();
  auto drawer = attach(spec, "CASH_DRAWER");
  auto started = std::chrono::steady_clock::now();
  ActionResult result = CashDrawerStatus(list_, *drawer.record);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(result.reply, "");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Code(), ErrorCode::Timeout) << result.error->Text();
  EXPECT_EQ(result.outcome, Outcome::NotDone);
}

TEST_F(DrawerTest, EndpointWithoutPacketSizeStillReadsTheStatusByte) {
  usbemu::DeviceSpec spec = usbemu::CashDrawer();
  spec.endpoints = {{0x81, usbemu::kInterrupt, 0}, {0x02, usbemu::kInterrupt, 8}};
  spec.standingAnswers[0x81] = {0x80, 0x00};
  auto drawer = attach(spec, "CASH_DRAWER");
  ActionResult result = CashDrawerStatus(list_, *drawer.record);
  EXPECT_EQ(result.reply, "open");
  EXPECT_FALSE(result.error);
}

TEST_F(DrawerTest, UnpluggedDrawerAnswersEmpty) {
  auto drawer = attach(usbemu::CashDrawer(), "CASH_DRAWER");
  ASSERT_TRUE(bed_->Unplug(drawer.plugged.id));
  ActionResult open = CashDrawerOpen(list_, *drawer.record);
  ActionResult status = CashDrawerStatus(list_, *drawer.record);
  EXPECT_EQ(open.reply, "");
  EXPECT_EQ(status.reply, "");
  ASSERT_TRUE(open.error);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(open.error->Code(), ErrorCode::NoDevice) << open.error->Text();
  EXPECT_EQ(status.error->Code(), ErrorCode::NoDevice) << status.error->Text();
  EXPECT_EQ(open.outcome, Outcome::NotDone);
  EXPECT_EQ(status.outcome, Outcome::NotDone);
}

}  // namespace
}  // namespace quorvel::peripheral::test
