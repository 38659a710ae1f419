// Registration, status updates and the reset of all statuses, against a scripted loopback back
// end.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coreapi/loopback.hpp"
#include "peripheral/peripheral.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::peripheral {
namespace {

using Answer = test::ScriptedCore::Answer;

// The back end under "/api", as a box is configured.
class FakeCore : public test::ScriptedCore {
 public:
  // The prefix is part of each recorded path, which is why the expected paths below start with
  // "/api/quorvels/".
  FakeCore() : ScriptedCore("/api") {}
};

// PeripheralUid is a stored copy of Uid(), so it is set only after the box and device ids.
// Changing an id later does not refresh it: a test that does so must assign it again. "q1" gives
// "q1-04b8-0202".
Peripheral printerRecord(std::string quorvelUid) {
  Peripheral p;
  p.QuorvelUid = std::move(quorvelUid);
  p.VendorId = "04b8";
  p.ProductId = "0202";
  p.PeripheralUid = p.Uid();
  p.Type = "RECEIPT_PRINTER";
  p.Name = "EPSON - TM-T88V";
  return p;
}

// The box id "q-now" differs from the "q1" most records carry, so a recorded path shows whether
// the id came from the config or from the record.
config::Config configFor(const FakeCore& core) {
  config::Config c;
  c.QuorvelId = "q-now";
  c.Token = "tok-1";
  c.CoreApiUrl = core.Url();
  return c;
}

// The default token differs from the config's "tok-1", so an Authorization header with "tok-2" can
// only have come from the client.
api::Client clientFor(const std::string& url, const std::string& token = "tok-2") {
  auto client = api::NewClient(url, token);
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

api::Client clientFor(const FakeCore& core) {
  return clientFor(core.Url());
}

// "p-9" occurs in no record built here, so finding it in a result proves that the answer was
// decoded rather than the request echoed.
const std::string kCreated =
    R"({"quorvelPeripheralUid":"p-9","quorvelUid":"q-now","identifier":"-04b8-0202",)"
    R"("name":"EPSON - TM-T88V","status":"AVAILABLE","type":"RECEIPT_PRINTER"})";

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(DerivedNames, FromTheBoxAndTheIds) {
  Peripheral p = printerRecord("q1");
  EXPECT_EQ(p.Uid(), "q1-04b8-0202");
  EXPECT_EQ(p.MessageQueueName(), "q1-04b8-0202");
  // The config key leaves out the box id and joins vendor and product without a separator: "04b8"
  // and "0202" become "04b80202".
  EXPECT_EQ(p.ConfigKey(), "04b80202");
  EXPECT_EQ(p.GetVidPid(), "04b8:0202");
  // An empty box id keeps its separator, hence the leading dash. The registration test below
  // relies on this form.
  EXPECT_EQ(printerRecord("").Uid(), "-04b8-0202");

  // Types match as whole, case-sensitive strings, so the lower-case spelling cannot print, and
  // neither can an empty type.
  for (const auto& [type, canPrint] :
       std::vector<std::pair<std::string, bool>>{{"RECEIPT_PRINTER", true},
                                                 {"BARCODE_PRINTER", true},
                                                 {"REGULAR_PRINTER", true},
                                                 {"CASH_DRAWER", false},
                                                 {"", false},
                                                 {"receipt_printer", false}}) {
    p.Type = type;
    EXPECT_EQ(p.CanPrint(), canPrint) << type;
  }
}

TEST(DerivedNames, RegisteredAndConnectedAreByIds) {
  Peripheral p = printerRecord("q1");
  config::Config c;
  EXPECT_FALSE(IsRegistered(p, c));
  // Three near misses: another device, the right key in upper case and the key one digit short.
  // Neither case-folding nor prefix matching may count as registered.
  c.Peripherals = {"06e50001", "04B80202", "04b8020"};
  EXPECT_FALSE(IsRegistered(p, c));
  c.Peripherals.push_back("04b80202");
  EXPECT_TRUE(IsRegistered(p, c));

  PeripheralList list;
  EXPECT_FALSE(list.HasIds(p.VendorId, p.ProductId));
  // The listed record belongs to another box, yet the lookup finds it, because only vendor and
  // product id are compared. A null device is enough for this lookup.
  list.Add(std::make_shared<Peripheral>(printerRecord("q-other")), nullptr);
  EXPECT_TRUE(list.HasIds(p.VendorId, p.ProductId));
  // The ids are compared by position, so the same pair swapped is no match.
  EXPECT_FALSE(list.HasIds(p.ProductId, p.VendorId));
}

TEST(AddPeripheralToConfig, AppendsTheKeyToTheFileOnlyAndAgainWhenThere) {
  quorvel::test::TempDir dir;
  ASSERT_TRUE(config::CreateConfig(dir.Path()));
  Peripheral p = printerRecord("q1");
  config::Config c;
  c.QuorvelId = "q1";
  c.Peripherals = {"06e50001"};
  ASSERT_TRUE(AddPeripheralToConfig(p, c, dir.Path()));
  // c still holds only "06e50001" here, as the first call left it untouched. After both calls the
  // file must hold the new key once, behind the existing one.
  ASSERT_TRUE(AddPeripheralToConfig(p, c, dir.Path()));
  EXPECT_EQ(c.Peripherals, std::vector<std::string>{"06e50001"});  // the caller's copy

  auto env = config::ReadEnvFile(dir / "quorvel.conf");
  ASSERT_TRUE(env) << env.error().Text();
  (*env)["QUORVEL_CORE_API_URL"] = "";
  // Binding the file's content shows what was really stored. "06e50001" was set only in c, so its
  // presence proves that the caller's list is written along with the new key.
  auto stored = config::BindConfig(*env);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Peripherals, (std::vector<std::string>{"06e50001", "04b80202"}));
  EXPECT_EQ(stored->QuorvelId, "q1");

  quorvel::test::TempDir empty;  // no quorvel.conf: the writer's error comes back
  EXPECT_FALSE(AddPeripheralToConfig(p, c, empty.Path()));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(RegisterDevice, PostsTheRecordUnderTheBoxesCurrentIdentity) {
  FakeCore core;
  core.Script({{201, kCreated}});
  Peripheral p = printerRecord("");  // seen before the box had its identity
  // An empty type must still be sent as "type":"" and not be dropped from the body.
  p.Type = "";
  auto created = RegisterDevice(p, clientFor(core.Url(), "tok-1"), configFor(core));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->QuorvelPeripheralUid, "p-9");

  auto requests = core.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The path takes the box id from the config, while the body keeps the uid the record was given
  // earlier. So "q-now" stands in the path and "-04b8-0202" in the body.
  EXPECT_EQ(requests[0].path, "/api/quorvels/q-now/peripherals");
  EXPECT_EQ(requests[0].authorization, "Bearer tok-1");
  EXPECT_EQ(requests[0].body,
            R"({"identifier":"-04b8-0202","name":"EPSON - TM-T88V","peripheralUid":"-04b8-0202",)"
            R"("status":"AVAILABLE","type":""})");
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(RegisterDevice, SucceedsOnlyOnA2xxAnswerThatDecodes) {
  FakeCore core;
  struct Case {
    Answer answer;
    bool ok;
    std::string inError;
  };
  // 299 checks the upper end of the accepted range. The 500 carries a perfectly good body, so the
  // status alone must fail it. The last two have status 200 but do not decode, and their error
  // names the device as vendor:product.
  const std::vector<Case> cases{
      {{200, kCreated}, true, ""},
      {{201, kCreated}, true, ""},
      {{299, kCreated}, true, ""},
      {{500, kCreated}, false, "500"},
      {{409, R"({"error":"ALREADY_EXISTS"})"}, false, "409"},
      {{404, "<html>not here</html>", "text/html"}, false, "404"},
      {{200, "not json", "text/plain"}, false, "registering peripheral 04b8:0202"},
      {{200, R"({"quorvelPeripheralUid":17})"}, false, "registering peripheral 04b8:0202"},
  };
  for (const Case& c : cases) {
    core.Script({c.answer});
    auto created =
        RegisterDevice(printerRecord("q1"), clientFor(core.Url(), "tok-1"), configFor(core));
    const std::string name = std::to_string(c.answer.status) + " " + c.answer.body;
    EXPECT_EQ(created.has_value(), c.ok) << name;
    if (!created) {
      EXPECT_NE(created.error().Text().find(c.inError), std::string::npos)
          << created.error().Text();
    }
  }

  // Without any answer from a server, the failure must come back as an error result too.
  EXPECT_FALSE(RegisterDevice(printerRecord("q1"), clientFor("http://127.0.0.1:1/api", "tok-1"),
                              configFor(core)));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Save, PutsNameStatusAndTypeAndAcceptsOnly2xx) {
  FakeCore core;
  api::Client client = clientFor(core);
  Peripheral p = printerRecord("q1");
  // One scripted answer serves both calls, since the script's last answer repeats for later
  // requests.
  core.Script({{200, kCreated}});
  EXPECT_TRUE(Save(p, client, "AVAILABLE"));
  EXPECT_TRUE(Save(p, client, std::nullopt));

  auto requests = core.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  // Save gets no config, so both path segments come from the record: its box id, then its
  // PeripheralUid.
  EXPECT_EQ(requests[0].path, "/api/quorvels/q1/peripherals/q1-04b8-0202");
  EXPECT_EQ(requests[0].authorization, "Bearer tok-2");
  EXPECT_EQ(requests[0].body,
            R"({"name":"EPSON - TM-T88V","status":"AVAILABLE","type":"RECEIPT_PRINTER"})");
  // Without a status the member is left out altogether, not sent as null or empty.
  EXPECT_EQ(requests[1].body, R"({"name":"EPSON - TM-T88V","type":"RECEIPT_PRINTER"})");

  for (int status : {404, 500, 302}) {
    core.Script({{status, "{}"}});
    // A fresh capture for each status keeps a line logged in an earlier round from satisfying this
    // round's check.
    quorvel::test::LogCapture log;
    auto saved = Save(p, client, "AVAILABLE");
    ASSERT_FALSE(saved) << status;
    const std::string text = saved.error().Text();
    EXPECT_NE(text.find(std::to_string(status)), std::string::npos) << text;
    // The log line must end with exactly the returned error text, so the log and the caller tell
    // the same story.
    EXPECT_TRUE(log.Contains(text + "\n")) << log.Text();
    // Only a 404 tells the caller the back end does not know the peripheral.
    EXPECT_EQ(saved.error().Code() == ErrorCode::NotFound, status == 404) << status;
  }

  auto down = api::NewClient("http://127.0.0.1:1/api", "tok");
  ASSERT_TRUE(down);
  quorvel::test::LogCapture log;
  auto saved = Save(p, *down, "AVAILABLE");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(log.Contains(saved.error().Text())) << log.Text();
}

// p-3 has no status and an empty type. The update must still add the status and send the empty
// type back unchanged.
const std::string kListed =
    R"({"items":[)"
    R"({"quorvelPeripheralUid":"p-1","name":"Drawer","status":"AVAILABLE","type":"CASH_DRAWER"},)"
    R"({"quorvelPeripheralUid":"p-2","name":"Printer","status":"AVAILABLE","type":"RECEIPT_PRINTER"},)"
    R"({"quorvelPeripheralUid":"p-3","name":"Labels","type":""}],)"
    R"("paging":{"pageNumber":1,"pageSize":20,"totalCount":3}})";

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(SetDefaultPeripheralStatus, MarksEveryListedPeripheralUnavailableInOrder) {
  FakeCore core;
  // The first answer feeds the GET and the second repeats for all three updates.
  core.Script({{200, kListed}, {200, "{}"}});
  ASSERT_TRUE(SetDefaultPeripheralStatus(clientFor(core), configFor(core), PeripheralList()));
  auto requests = core.Requests();
  // One GET for the list plus one PUT for each of the three items.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/quorvels/q-now/peripherals");
  EXPECT_EQ(requests[0].query, "");
  const std::vector<std::pair<std::string, std::string>> updates{
      {"/api/quorvels/q-now/peripherals/p-1",
       R"({"name":"Drawer","status":"UNAVAILABLE","type":"CASH_DRAWER"})"},
      {"/api/quorvels/q-now/peripherals/p-2",
       R"({"name":"Printer","status":"UNAVAILABLE","type":"RECEIPT_PRINTER"})"},
      {"/api/quorvels/q-now/peripherals/p-3",
       R"({"name":"Labels","status":"UNAVAILABLE","type":""})"},
  };
  // Request 0 is the GET, so update i is found at request i + 1.
  for (size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(requests[i + 1].method, "PUT");
    EXPECT_EQ(requests[i + 1].path, updates[i].first);
    EXPECT_EQ(requests[i + 1].body, updates[i].second);
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(SetDefaultPeripheralStatus, GoesOnPastARefusedUpdateAndStopsWhenTheCallFails) {
  struct Case {
    const char* name;
    Answer second;  // the answer to the update of p-2
    size_t requests;
  };
  // A full walk makes four requests: the list, p-1, p-2 and p-3. An error status on p-2 does not
  // shorten it, but a dropped connection ends it after the third.
  const std::vector<Case> cases{
      {"deleted at the back end", {404, R"({"message":"peripheral not found"})"}, 4},
      {"refused", {503, "{}"}, 4},
      {"connection lost", {200, "{}", "application/json", true}, 3},  // p-3 is left as it was
  };
  for (const Case& c : cases) {
    FakeCore core;
    core.Script({{200, kListed}, {200, "{}"}, c.second, {200, "{}"}});
    quorvel::test::LogCapture log;
    auto reset = SetDefaultPeripheralStatus(clientFor(core), configFor(core), PeripheralList());
    // The reset reports failure even when the walk went on and p-3 was updated, so one refused
    // update is not hidden by later successes.
    ASSERT_FALSE(reset) << c.name;
    const std::string text = reset.error().Text();
    EXPECT_NE(text.find("marking peripheral p-2 unavailable"), std::string::npos) << text;
    // A dropped connection delivers no status, so there is no number to look for.
    if (!c.second.drop) {
      EXPECT_NE(text.find(std::to_string(c.second.status)), std::string::npos) << text;
    }
    EXPECT_TRUE(log.Contains(text + "\n")) << c.name << ": " << log.Text();
    const auto requests = core.Requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    EXPECT_EQ(requests.back().path,
              "/api/quorvels/q-now/peripherals/" + std::string(c.requests == 4 ? "p-3" : "p-2"))
        << c.name;
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(SetDefaultPeripheralStatus, SkipsAPeripheralAttachedAtTheMomentOfItsUpdate) {
  // The list was fetched while nothing was attached; the printer is plugged in during the walk
  // and the drawer was there already when its turn came.
  const std::string listed =
      R"({"items":[)"
      R"({"quorvelPeripheralUid":"q-now-06e5-0001","name":"Drawer","type":"CASH_DRAWER"},)"
      R"({"quorvelPeripheralUid":"old","name":"Gone","type":"CASH_DRAWER"},)"
      R"({"quorvelPeripheralUid":"q-now-04b8-0202","name":"Printer","type":"RECEIPT_PRINTER"}],)"
      R"("paging":{"pageNumber":1,"pageSize":20,"totalCount":3}})";
  PeripheralList list;
  Peripheral drawer = printerRecord("q-now");
  drawer.VendorId = "06e5";
  drawer.ProductId = "0001";
  // printerRecord() computed this uid from the printer's ids, so it has to be derived again to
  // become "q-now-06e5-0001".
  drawer.PeripheralUid = drawer.Uid();
  list.Add(std::make_shared<Peripheral>(drawer), nullptr);
  FakeCore core;
  core.Script({{200, listed}, {200, "{}"}});
  // Request 1 is the GET and request 2 the update of "old". Listing the printer at that moment
  // puts it after the fetch but before its own turn, so a check made once before the walk would
  // miss it.
  core.OnRequest([&list](size_t n) {
    if (n == 2) list.Add(std::make_shared<Peripheral>(printerRecord("q-now")), nullptr);
  });
  ASSERT_TRUE(SetDefaultPeripheralStatus(clientFor(core), configFor(core), list));
  const auto requests = core.Requests();
  // Only the GET and the update of "old" remain, as both attached devices are skipped.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/quorvels/q-now/peripherals/old");
}

TEST(SetDefaultPeripheralStatus, EmptyOrFailedListSendsNoUpdate) {
  FakeCore core;
  core.Script({{200, R"({"items":[],"paging":{}})"}});
  EXPECT_TRUE(SetDefaultPeripheralStatus(clientFor(core), configFor(core), PeripheralList()));
  EXPECT_EQ(core.Requests().size(), 1u);

  core.Script({{500, "{}"}});
  quorvel::test::LogCapture log;
  const Status failed =
      SetDefaultPeripheralStatus(clientFor(core), configFor(core), PeripheralList());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "got non-200 response code: 500");  // the caller logs it as is
  // Recorded requests add up across Script() calls: one GET from the empty list and one from the
  // failed fetch, with no update after either.
  EXPECT_EQ(core.Requests().size(), 2u);
  // Unlike a refused update, a failed fetch is returned without being logged here, so the caller's
  // own line is the only one.
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace quorvel::peripheral
