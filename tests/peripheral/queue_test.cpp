// A peripheral's command queue on the private broker, served by the record's handler, with the
// device emulated.

#include "broker/broker.hpp"
#include "support/broker/test_broker.hpp"
#include "usb_fixture.hpp"

namespace quorvel::peripheral::test {
namespace {

class PeripheralQueueTest : public UsbPeripheralTest {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(PeripheralQueueTest, RequestsOnTheQueueReachTheDrawer) {
  auto drawer = attach(usbemu::CashDrawer(), "CASH_DRAWER");
  drawer.record->QuorvelUid = quorvel::test::UniqueName("box");
  const std::string queue = drawer.record->MessageQueueName();

  broker::DialOptions options;
  options.connectionName = quorvel::test::UniqueName("peripheral-test");
  auto conn = broker::Connection::Dial(quorvel::test::Broker().amqpUrl, options);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto client = quorvel::test::RequestClient::Connect(quorvel::test::Broker().amqpUrl);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_FALSE((*client)->Inspect(queue));  // no such queue yet

  std::shared_ptr<Peripheral> record = drawer.record;
  ASSERT_TRUE((*conn)->Serve(queue, [this, record](const std::string& request) {
    return Action(list_, *record, request);
  }));
  auto served = (*client)->Inspect(queue);
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(served->consumers, 1u);
  auto call = [&](const std::string& body) {
    auto reply = (*client)->Call(queue, body, 10s);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? reply->body : std::string("<no reply>");
  };
  EXPECT_EQ(call("open"), "OK");
  EXPECT_EQ(call("status"), "closed");
  ASSERT_TRUE(bed_->SetStandingAnswer(drawer.plugged.id, 0x81, {0x80}));
  EXPECT_EQ(call("status"), "open");
  EXPECT_EQ(call("Open"), "");
  ASSERT_TRUE(bed_->Unplug(drawer.plugged.id));
  EXPECT_EQ(call("open"), "");  // the server keeps answering
  EXPECT_EQ(writes(drawer.plugged.id), (std::vector<Bytes>{Bytes{0x5E, 0x48, 0x48}}));

  conn->reset();  // stops the server before the queue goes
  EXPECT_TRUE((*client)->Delete(queue));
}

}  // namespace
}  // namespace quorvel::peripheral::test
