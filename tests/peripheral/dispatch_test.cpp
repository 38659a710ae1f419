// The command handler's dispatch table, against emulated devices.

#include "peripheral/drawer.hpp"
#include "peripheral/handler.hpp"
#include "peripheral/printer.hpp"
#include "usb_fixture.hpp"

namespace quorvel::peripheral::test {
namespace {

class DispatchTest : public UsbPeripheralTest {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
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
    // Nothing changed, so the reply memory need not keep it; a print or an "open" it does not
    // keep could be done twice after a restart.
    bool readOnly;
    // Told beside the reply: done, or not done when nothing went to the device.
    Outcome outcome;
  };
  const int drawerId = drawer.plugged.id;
  const int printerId = printer.plugged.id;
  const int labelId = label.plugged.id;
  const std::vector<Case> cases{
      {drawer.record, "open", "OK", false, drawerId, {0x5E, 0x48, 0x48}, false, Outcome::Done},
      {drawer.record, "status", "closed", false, 0, {}, true, Outcome::Done},
      {drawer.record, "Open", "", false, 0, {}, true, Outcome::NotDone},
      {drawer.record, "OPEN", "", false, 0, {}, true, Outcome::NotDone},
      {drawer.record, "open ", "", false, 0, {}, true, Outcome::NotDone},
      {drawer.record, "open\n", "", false, 0, {}, true, Outcome::NotDone},
      {drawer.record, " status", "", false, 0, {}, true, Outcome::NotDone},
      {drawer.record, "", "", false, 0, {}, true, Outcome::NotDone},
      {printer.record, "open", "OK", false, printerId, BytesOf("open"), false, Outcome::Done},
      {printer.record, "status", "OK", false, printerId, BytesOf("status"), false, Outcome::Done},
      {printer.record, "", "", true, printerId, {}, false, Outcome::NotDone},
      {label.record, "^XA^FDhi^XZ", "OK", false, labelId, BytesOf("^XA^FDhi^XZ"), false,
       Outcome::Done},
      {regular, "page", "OK", false, labelId, BytesOf("page"), false, Outcome::Done},
      {untyped, "open", "", false, 0, {}, true, Outcome::NotDone},
      {untyped, "anything", "", false, 0, {}, true, Outcome::NotDone},
      {strange, "open", "", false, 0, {}, true, Outcome::NotDone},
  };
  std::map<int, size_t> seen;
  for (const Case& c : cases) {
    const std::string name = c.record->Type + " <" + c.request + ">";
    ActionResult result = Action(list_, *c.record, c.request);
    EXPECT_EQ(result.reply, c.reply) << name;
    EXPECT_EQ(result.error.has_value(), c.error) << name;
    EXPECT_EQ(result.readOnly, c.readOnly) << name;
    EXPECT_EQ(result.outcome, c.outcome) << name;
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

// The table from type to handler, and what each answers a request it cannot take (one too large:
// the command server answers it without the handler). A type whose handler prints must be one
// the record calls a printer: the agent logs and shows a printer's commands by CanPrint.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(HandlerTable, EachTypeHasItsHandlerAndRefusal) {
  enum class Kind { Printer, Drawer, Unknown };
  struct Row {
    std::string type;
    Kind kind;
    std::string refusal;
  };
  const std::vector<Row> rows{
      {"RECEIPT_PRINTER", Kind::Printer, "NOT OK"},
      {"BARCODE_PRINTER", Kind::Printer, "NOT OK"},
      {"REGULAR_PRINTER", Kind::Printer, "NOT OK"},
      {"CASH_DRAWER", Kind::Drawer, ""},
      {"", Kind::Unknown, ""},
      {"cash_drawer", Kind::Unknown, ""},
      {"RECEIPT_PRINTER ", Kind::Unknown, ""},
      {"SCANNER", Kind::Unknown, ""},
  };
  for (const Row& row : rows) {
    const Handler& handler = handlerFor(row.type);
    std::optional<Kind> kind;
    if (dynamic_cast<const PrinterHandler*>(&handler)) kind = Kind::Printer;
    if (dynamic_cast<const DrawerHandler*>(&handler)) kind = Kind::Drawer;
    if (dynamic_cast<const UnknownTypeHandler*>(&handler)) kind = Kind::Unknown;
    EXPECT_EQ(kind, row.kind) << "<" << row.type << ">";
    Peripheral record;
    record.Type = row.type;
    EXPECT_EQ(Refusal(record), row.refusal) << "<" << row.type << ">";
    EXPECT_EQ(handler.Refusal(), row.refusal) << "<" << row.type << ">";
    EXPECT_EQ(record.CanPrint(), row.kind == Kind::Printer) << "<" << row.type << ">";
  }
}

}  // namespace
}  // namespace quorvel::peripheral::test
