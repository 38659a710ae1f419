// JSON bodies as the box writes them and the decoding rules every reader of the schemas relies on.

#include <gtest/gtest.h>

#include "coreapi/coreapi.hpp"
#include "coreapi/wire.hpp"

namespace quorvel::apispec {
namespace {

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(SchemaEncoding, WritesCompactMembersInSchemaOrderAndLeavesAbsentOnesOut) {
  // Each row's text is encoded while the table is filled, so the loop has only strings to compare.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Filled by position: identifier, name, peripheralUid, status, type. The first and third hold
  // the same id here.
  QuorvelPeripheralCreateSchema full{"q1-04b8-0202", "EPSON - TM-T20", "q1-04b8-0202", "AVAILABLE",
                                     "RECEIPT_PRINTER"};
  const Case cases[] = {
      {"token poll", EncodeQuorvelTokenCreateSchema({"dev-1"}), R"({"deviceIdentifier":"dev-1"})"},
      {"create, all members", EncodeQuorvelPeripheralCreateSchema(full),
       R"({"identifier":"q1-04b8-0202","name":"EPSON - TM-T20","peripheralUid":"q1-04b8-0202",)"
       R"("status":"AVAILABLE","type":"RECEIPT_PRINTER"})"},
      {"create, empty type still written",
       EncodeQuorvelPeripheralCreateSchema({"id", {}, {}, {}, ""}),
       R"({"identifier":"id","type":""})"},
      {"update, type only", EncodeQuorvelPeripheralUpdateSchema({{}, {}, "CASH_DRAWER"}),
       R"({"type":"CASH_DRAWER"})"},
      {"update, present empty name first",
       EncodeQuorvelPeripheralUpdateSchema({"", {}, "CASH_DRAWER"}),
       R"({"name":"","type":"CASH_DRAWER"})"},
      {"update, all", EncodeQuorvelPeripheralUpdateSchema({"n", "UNAVAILABLE", "CASH_DRAWER"}),
       R"({"name":"n","status":"UNAVAILABLE","type":"CASH_DRAWER"})"},
      {"escapes", EncodeQuorvelTokenCreateSchema({"a\"b\\c\n\x01"}),
       R"({"deviceIdentifier":"a\"b\\c\n\u0001"})"},
      {"invalid UTF-8 replaced", EncodeQuorvelTokenCreateSchema({"x\xff"}),
       "{\"deviceIdentifier\":\"x\xef\xbf\xbd\"}"},
      {"list",
       EncodeQuorvelPeripheralListResponse({{{{}, "p", "q", "i", "n", "s", "t"}}, {1, 2, 3}}),
       R"({"items":[{"quorvelPeripheralUid":"p","quorvelUid":"q","identifier":"i","name":"n",)"
       R"("status":"s","type":"t"}],"paging":{"pageNumber":1,"pageSize":2,"totalCount":3}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SchemaEncoding, FreeFormBodyIsAnObjectOfJsonValues) {
  // Values are JSON source text, not plain strings: [1, 2] is parsed and written again without the
  // space, and a text needs quotes of its own. Members come out sorted by key, so a precedes b
  // although b is given first.
  EXPECT_EQ(EncodePostQuorvelsJSONRequestBody({}).value(), "{}");
  EXPECT_EQ(EncodePostQuorvelsJSONRequestBody({{"b", "[1, 2]"}, {"a", "\"x\""}}).value(),
            R"({"a":"x","b":[1,2]})");
  // A value that is not JSON fails the whole body, and the error names the key it belongs to.
  auto bad = EncodePostQuorvelsJSONRequestBody({{"a", "not json"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("\"a\""), std::string::npos) << bad.error().Text();
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(SchemaDecoding, FollowsTheSharedRules) {
  struct Case {
    std::string name;
    std::string json;
    bool ok;
    // Compared only where ok is true; the failing rows leave it empty.
    QuorvelPeripheralResponseSchema want;
  };
  // Keys match without regard to case and a later match overwrites an earlier one, so name
  // followed by Name gives "later", even though the first was the exact spelling. A null counts as
  // absent, both for a member and for the whole document. A value of the wrong type is an error
  // and is not converted.
  const Case cases[] = {
      {"all members",
       R"({"error":"E","quorvelPeripheralUid":"p","quorvelUid":"q","identifier":"i",)"
       R"("name":"n","status":"AVAILABLE","type":"CASH_DRAWER"})",
       true,
       {"E", "p", "q", "i", "n", "AVAILABLE", "CASH_DRAWER"}},
      {"unknown members ignored",
       R"({"name":"n","colour":7,"nested":{"a":[1]}})",
       true,
       {{}, "", "", "", "n", "", ""}},
      {"case-insensitive key",
       R"({"NAME":"n","QuorvelUID":"q"})",
       true,
       {{}, "", "q", "", "n", "", ""}},
      {"last matching member wins",
       R"({"name":"exact","Name":"later"})",
       true,
       {{}, "", "", "", "later", "", ""}},
      {"missing and null leave fields empty", R"({"error":null,"name":null})", true, {}},
      {"document null", "null", true, {}},
      {"number for text", R"({"name":5})", false, {}},
      {"bool for optional text", R"({"error":true})", false, {}},
      {"array document", "[]", false, {}},
      {"empty document", "", false, {}},
      {"trailing garbage", R"({"name":"n"} x)", false, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeQuorvelPeripheralResponseSchema(c.json);
    // ASSERT, because the branches below read the value or the error according to c.ok, and after
    // a mismatch that side would not be there.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().Code(), ErrorCode::Decode) << c.name;
    }
  }
}

// The way a number is written counts as well as its value: 1.0 and 1e2 are whole, yet refused. One
// step beyond either 32-bit limit fails instead of wrapping round. The last row is 2 to the power
// of 64, one more than an unsigned 64-bit integer holds.
TEST(SchemaDecoding, IntegersMustBeWholeAndFitIn32Bits) {
  struct Case {
    std::string value;
    bool ok;
    std::int32_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"\"7\"", false, 0},
      {"18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    // The value goes into the document as it stands, so the row with quotes puts a text where a
    // number belongs.
    auto got = DecodeQuorvelPeripheralListResponse(R"({"paging":{"pageSize":)" + c.value + "}}");
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(got->Paging.PageSize, c.want) << c.value;
    }
  }
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(SchemaDecoding, ListItemsAndNestedRecords) {
  auto list = DecodeQuorvelPeripheralListResponse(
      R"({"items":[{"quorvelPeripheralUid":"a"},null,{"QUORVELPERIPHERALUID":"c"}],)"
      R"("Paging":{"pageNumber":1,"pageSize":50,"totalCount":3}})");
  ASSERT_TRUE(list) << list.error().Text();
  // The null item keeps its place as an empty record, so three entries come back and "c" stays at
  // index 2. Key case is ignored inside items too, and for the Paging member itself.
  ASSERT_EQ(list->Items.size(), 3u);
  EXPECT_EQ(list->Items[0].QuorvelPeripheralUid, "a");
  EXPECT_EQ(list->Items[1], QuorvelPeripheralResponseSchema{});
  EXPECT_EQ(list->Items[2].QuorvelPeripheralUid, "c");
  EXPECT_EQ(list->Paging, (Paging{1, 50, 3}));

  // A wrong type at either depth, an object for items or a number for one item's name, fails the
  // whole list; null for items is just an empty list.
  EXPECT_FALSE(DecodeQuorvelPeripheralListResponse(R"({"items":{}})"));
  EXPECT_FALSE(DecodeQuorvelPeripheralListResponse(R"({"items":[{"name":1}]})"));
  EXPECT_TRUE(DecodeQuorvelPeripheralListResponse(R"({"items":null})")->Items.empty());
}

// Nesting beyond 64 levels is refused before the parser sees it; brackets inside texts do not
// count, and nesting that closes again does not add up.
TEST(SchemaDecoding, NestingDeeperThan64LevelsIsRefused) {
  // The object itself is level one and the brackets add levels - 1, so nested(64) opens one brace
  // and 63 brackets, the deepest body still accepted.
  const auto nested = [](int levels) {
    return R"({"status":"OK","info":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  struct Row {
    std::string body;
    bool accepted;
  };
  // In the fourth row the text holds an escaped quote, three brackets and an escaped backslash.
  // Taking the first for the end of the text, or the last for an escape of the closing quote,
  // would lose track of where the text ends. The final row has two million levels, enough to
  // exhaust the stack of a recursive parser.
  const Row rows[] = {
      {nested(64), true},
      {nested(65), false},
      {R"({"status":"OK","message":")" + std::string(1000, '[') + R"("})", true},
      {R"({"status":"OK","message":"\"[[[\\"})", true},
      {R"({"status":"OK","a":)" +
           [] {
             // A hundred [[]] side by side open more than 200 brackets, yet the depth never passes
             // four: the object, the outer array and two inner ones. The closing [] gives the last
             // comma an element to follow.
             std::string many;
             for (int i = 0; i < 100; ++i)
               many += "[[]],";
             return "[" + many + "[]]";
           }() +
           "}",
       true},
      {std::string(2'000'000, '[') + std::string(2'000'000, ']'), false},
  };
  for (const Row& row : rows) {
    // Only the start of the body is traced, as one of them is four million bytes long.
    SCOPED_TRACE(row.body.substr(0, 80));
    auto health = DecodeHealthStatusResponse(row.body);
    if (row.accepted) {
      EXPECT_TRUE(health) << health.error().Text();
    } else {
      ASSERT_FALSE(health);
      EXPECT_EQ(health.error().Text(), "json: nested deeper than 64 levels");
    }
  }
}

// Invalid UTF-8 becomes U+FFFD (one for each maximal ill-formed part) before decoding; valid
// text, multi-byte characters included, stays as it is.
TEST(SchemaDecoding, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // F0 9F 98 is a correct start that was cut short, so the three bytes give one mark. ED A0 80
  // gives three, because A0 may not follow ED and each byte then fails by itself. The literal with
  // \x80 is split because a b right after it would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"\xE6\xF8\xE5", fffd + fffd + fffd},                      // Latin-1 "æøå"
      {"\xC3\xA6\xC3\xB8\xC3\xA5", "\xC3\xA6\xC3\xB8\xC3\xA5"},  // UTF-8 "æøå"
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},                // four bytes
      {"a\x80"
       "b",
       "a" + fffd + "b"},                               // lone continuation byte
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong, three bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98x", fffd + "x"},                    // cut short
      {"\xE2\x82", fffd},                               // cut short at the end
      {"\xFF\xFE", fffd + fffd},
  };
  for (const auto& [raw, want] : cases) {
    auto decoded = DecodeQuorvelPeripheralResponseSchema(R"({"name":")" + raw + R"("})");
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(decoded->Name, want);
  }

  // One badly encoded name costs that name its accents, not the whole list.
  auto list = DecodeQuorvelPeripheralListResponse(
      "{\"items\":[{\"quorvelPeripheralUid\":\"a\",\"name\":\"Kasse \xE6\xF8\xE5\"},"
      R"({"quorvelPeripheralUid":"b","name":"ok"}]})");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Items.size(), 2u);
  // Three Latin-1 bytes give three marks, and the text before them as well as the next item stay
  // whole.
  EXPECT_EQ(list->Items[0].Name, "Kasse " + fffd + fffd + fffd);
  EXPECT_EQ(list->Items[1].Name, "ok");
}

TEST(SchemaDecoding, EncodedRecordsDecodeToThemselves) {
  // The third member is absent. It is left out of the JSON and must come back absent, not as an
  // empty text.
  QuorvelPeripheralCreateSchema create{"i", "n", std::nullopt, "AVAILABLE", "RECEIPT_PRINTER"};
  EXPECT_EQ(
      DecodeQuorvelPeripheralCreateSchema(EncodeQuorvelPeripheralCreateSchema(create)).value(),
      create);
  // Each member has a value of its own, so one decoded into another's place would show.
  HealthStatusResponse health{"2024-01-01", "42", "dev", "fine", "OK", "1.2.3"};
  EXPECT_EQ(DecodeHealthStatusResponse(EncodeHealthStatusResponse(health)).value(), health);
  QuorvelTokenResponse token{"amqp://u:p@h:5672/", "tok", "q1"};
  EXPECT_EQ(DecodeQuorvelTokenResponse(EncodeQuorvelTokenResponse(token)).value(), token);
}

}  // namespace
}  // namespace quorvel::apispec
