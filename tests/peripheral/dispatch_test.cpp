// The command handler's dispatch table, against emulated devices.

#include "usb_fixture.hpp"

namespace quorvel::peripheral::test {
namespace {

class DispatchTest : public UsbPeripheralTest {};

TEST_F(DispatchTest, RequestsGoByTypeAndExactText) {
  auto drawer = attach(usbemu::CashDrawer(), "CASH_DRAWER");
  auto printer = attach(usbemu::ReceiptPrinter(), "RECEIPT_PRINTER");
  auto label = attach(usbemu::LabelPrinter(), "BARCODE_PRINTER");
  // Records of known ids with other types (as a classification would give them).
  auto regular = std::make_shared<Peripheral>(*label.record);
  regular->Type = "REGULAR_PRINTER";
  auto untyped = std::make_shared<Peripheral>(*label.record);
  untyped->Type = "";
  auto strange = std::make_shared<Peripheral>(*drawer.record);
  strange->Type = "cash_drawer";

  struct Case {
    std::shared_ptr<Peripheral> record;
    std::string request;
    std::string reply;
    bool error;
    int device;  // the device that receives `written`; 0: nothing is written anywhere
    Bytes written;
  };
  const int drawerId = drawer.plugged.id;
  const int printerId = printer.plugged.id;
  const int labelId = label.plugged.id;
  const std::vector<Case> cases{
      {drawer.record, "open", "OK", false, drawerId, {0x5E, 0x48, 0x48}},
      {drawer.record, "status", "closed", false, 0, {}},
      {drawer.record, "Open", "", false, 0, {}},
      {drawer.record, "OPEN", "", false, 0, {}},
      {drawer.record, "open ", "", false, 0, {}},
      {drawer.record, "open\n", "", false, 0, {}},
      {drawer.record, " status", "", false, 0, {}},
      {drawer.record, "", "", false, 0, {}},
      {printer.record, "open", "OK", false, printerId, bytesOf("open")},
      {printer.record, "status", "OK", false, printerId, bytesOf("status")},
      {printer.record, "", "", true, printerId, {}},
      {label.record, "^XA^FDhi^XZ", "OK", false, labelId, bytesOf("^XA^FDhi^XZ")},
      {regular, "page", "OK", false, labelId, bytesOf("page")},
      {untyped, "open", "", false, 0, {}},
      {untyped, "anything", "", false, 0, {}},
      {strange, "open", "", false, 0, {}},
  };
  std::map<int, size_t> seen;
  for (const Case& c : cases) {
    const std::string name = c.record->Type + " <" + c.request + ">";
    ActionResult result = Action(list_, *c.record, c.request);
    EXPECT_EQ(result.reply, c.reply) << name;
    EXPECT_EQ(result.error.has_value(), c.error) << name;
    for (int id : {drawerId, printerId, labelId}) {
      auto all = writes(id);
      std::vector<Bytes> fresh(all.begin() + static_cast<long>(seen[id]), all.end());
      seen[id] = all.size();
      if (id == c.device) {
        EXPECT_EQ(fresh, std::vector<Bytes>{c.written}) << name;
      } else {
        EXPECT_TRUE(fresh.empty()) << name << " wrote to device " << id;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::peripheral::test
