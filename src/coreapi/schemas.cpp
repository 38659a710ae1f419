// JSON encoding and decoding of the Core API schemas.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "coreapi/wire.hpp"

namespace quorvel::apispec {
namespace {

// Ordered, so that among members matching one key the last in the document can win.
using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Encoding

std::string jsonText(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes members of one object in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}

  // A plain string is written even when empty, so the member is present in each object built with
  // it.
  ObjectWriter& Text(std::string_view key, const std::string& value) {
    return Raw(key, jsonText(value));
  }
  // An unset optional leaves the member out altogether; no null is written. A set but empty one is
  // written as "".
  ObjectWriter& Text(std::string_view key, const std::optional<std::string>& value) {
    return value ? Raw(key, jsonText(*value)) : *this;
  }
  ObjectWriter& Int(std::string_view key, std::int32_t value) {
    return Raw(key, std::to_string(value));
  }
  // `encoded` goes in unchecked and must already be a complete JSON value. A size of 1 means that
  // only the opening brace is there, so the first member gets no comma. A key added twice is
  // written twice.
  ObjectWriter& Raw(std::string_view key, std::string_view encoded) {
    if (out_.size() > 1) out_ += ',';
    out_ += jsonText(key);
    out_ += ':';
    out_ += encoded;
    return *this;
  }
  // Moves the text out, so a writer is finished after this call and must not be used again.
  std::string Done() { return std::move(out_) + "}"; }

 private:
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Decoding

const char* typeName(const json& value) {
  if (value.is_number_float()) return "number";
  return value.type_name();
}

// The message names the JSON type, the member and the schema but leaves out the value itself, so a
// token or connection string of the wrong type does not end up in an error text.
Error decodeError(std::string_view schema, std::string_view key, const json& value,
                  std::string_view want) {
  return Error(fmt::format("json: cannot decode {} into member \"{}\" of {} ({} expected)",
                           typeName(value), key, schema, want),
               ErrorCode::Decode);
}

// One member of a schema: its key and how a non-null JSON value is stored into the field.
struct Member {
  // A view, so the key must outlive the member; the decoders below pass string literals.
  std::string_view key;
  // Not called for null, which decodeMembers handles itself. The function refers to the field it
  // fills, so a Member must not outlive the struct being decoded.
  std::function<Status(const json&)> store;
  std::function<void()> clear;  // null for a member that keeps its value on null
};

// Each member of `object` is matched against the keys (exactly first, then regardless of case)
// and stored in turn, so a later member overwrites an earlier one for the same field.
Status decodeMembers(std::string_view schema, const json& object,
                     std::initializer_list<Member> members) {
  // A null in place of an object succeeds and changes nothing. This also holds for nested values,
  // such as a null element of a list.
  if (object.is_null()) return {};
  if (!object.is_object()) {
    return Fail(fmt::format("json: cannot decode {} into {}", typeName(object), schema),
                ErrorCode::Decode);
  }
  // Goes by the document and not by the member list, so a member missing from the document leaves
  // its field as it was and is not an error. With {"name":"a","NAME":"b"} both keys reach the same
  // field, which ends as "b".
  for (const auto& [name, value] : object.items()) {
    const Member* match = nullptr;
    for (const Member& m : members) {
      if (m.key == name) {
        match = &m;
        break;
      }
    }
    // Runs only after no key matched exactly, so a member spelled exactly is never taken by a key
    // that differs from it in case.
    if (match == nullptr) {
      for (const Member& m : members) {
        if (EqualsIgnoringAsciiCase(m.key, name)) {
          match = &m;
          break;
        }
      }
    }
    // Unknown members are skipped, so an answer may gain members without failing to decode.
    if (match == nullptr) continue;
    if (value.is_null()) {
      // Null empties an optional or a list, while a plain string or number keeps what it held,
      // including a value stored by an earlier member of the same document.
      if (match->clear) match->clear();
      continue;
    }
    // The first failure ends the decoding. Fields stored before it keep their new values, so the
    // target is only usable after success.
    QUORVEL_TRY(match->store(value));
  }
  return {};
}

// Builds the member for a string field that null cannot clear. The lambda holds `schema` and `key`
// as views and the field by reference, which works because the members are used up within the
// decodeMembers call and the views point at literals.
Member text(std::string_view schema, std::string_view key, std::string& field) {
  return {key,
          [schema, key, &field](const json& v) -> Status {
            if (!v.is_string()) return Fail(decodeError(schema, key, v, "string"));
            field = v.get<std::string>();
            return {};
          },
          nullptr};
}

// Like text(), but null resets the field, so null and a missing member both leave a fresh target
// without a value, while "" gives it an empty one.
Member optionalText(std::string_view schema, std::string_view key,
                    std::optional<std::string>& field) {
  return {key,
          [schema, key, &field](const json& v) -> Status {
            if (!v.is_string()) return Fail(decodeError(schema, key, v, "string"));
            field = v.get<std::string>();
            return {};
          },
          [&field] { field.reset(); }};
}

// Accepts whole numbers from -2147483648 to 2147483647. The parser stores a non-negative integer
// as unsigned, a negative one as signed and anything with a fraction or exponent as a float, hence
// the separate branches.
Member int32(std::string_view schema, std::string_view key, std::int32_t& field) {
  return {key,
          [schema, key, &field](const json& v) -> Status {
            constexpr auto lo = std::numeric_limits<std::int32_t>::min();
            constexpr auto hi = std::numeric_limits<std::int32_t>::max();
            // Must come before the signed test, which is true for unsigned values too. Read as
            // int64, 18446744073709551615 would become -1 and pass the range check.
            if (v.is_number_unsigned()) {
              auto n = v.get<std::uint64_t>();
              // The bound is widened to the unsigned type so that both sides compare alike:
              // 2147483647 passes and 2147483648 fails.
              if (n > static_cast<std::uint64_t>(hi)) {
                return Fail(decodeError(schema, key, v, "32-bit integer"));
              }
              field = static_cast<std::int32_t>(n);
              return {};
            }
            // Only negative numbers from a parsed document get here; -2147483649 is the first one
            // below the range.
            if (v.is_number_integer()) {
              auto n = v.get<std::int64_t>();
              if (n < lo || n > hi) return Fail(decodeError(schema, key, v, "32-bit integer"));
              field = static_cast<std::int32_t>(n);
              return {};
            }
            // Floats end here along with strings and the other types, so even 5.0 or 1e2 is
            // refused.
            return Fail(decodeError(schema, key, v, "32-bit integer"));
          },
          nullptr};
}

// Decoders working on a parsed value, so that nested schemas reuse them.
Status decodeInto(const json& j, QuorvelTokenCreateSchema& out) {
  constexpr std::string_view s = "QuorvelTokenCreateSchema";
  return decodeMembers(s, j, {text(s, "deviceIdentifier", out.DeviceIdentifier)});
}

Status decodeInto(const json& j, QuorvelPeripheralCreateSchema& out) {
  constexpr std::string_view s = "QuorvelPeripheralCreateSchema";
  // The kind of member decides how null is treated: `identifier` and `type` ignore it, the three
  // optional ones are reset by it.
  return decodeMembers(s, j,
                       {text(s, "identifier", out.Identifier), optionalText(s, "name", out.Name),
                        optionalText(s, "peripheralUid", out.PeripheralUid),
                        optionalText(s, "status", out.Status), text(s, "type", out.Type)});
}

Status decodeInto(const json& j, QuorvelPeripheralUpdateSchema& out) {
  constexpr std::string_view s = "QuorvelPeripheralUpdateSchema";
  return decodeMembers(s, j,
                       {optionalText(s, "name", out.Name), optionalText(s, "status", out.Status),
                        text(s, "type", out.Type)});
}

Status decodeInto(const json& j, QuorvelAutoRegisterResponse& out) {
  constexpr std::string_view s = "QuorvelAutoRegisterResponse";
  return decodeMembers(
      s, j,
      {text(s, "activationCode", out.ActivationCode),
       text(s, "deviceIdentifier", out.DeviceIdentifier), text(s, "quorvelUid", out.QuorvelUid)});
}

Status decodeInto(const json& j, QuorvelTokenResponse& out) {
  constexpr std::string_view s = "QuorvelTokenResponse";
  return decodeMembers(
      s, j,
      {text(s, "connectionString", out.ConnectionString), text(s, "quorvelToken", out.QuorvelToken),
       text(s, "quorvelUid", out.QuorvelUid)});
}

Status decodeInto(const json& j, DeviceAuthorizationErrorResponse& out) {
  constexpr std::string_view s = "DeviceAuthorizationErrorResponse";
  return decodeMembers(s, j, {text(s, "error", out.Error)});
}

// Unlike in the create schema, `name` and `status` are plain strings here; only `error` can be
// told apart as absent.
Status decodeInto(const json& j, QuorvelPeripheralResponseSchema& out) {
  constexpr std::string_view s = "QuorvelPeripheralResponseSchema";
  return decodeMembers(
      s, j,
      {optionalText(s, "error", out.Error),
       text(s, "quorvelPeripheralUid", out.QuorvelPeripheralUid),
       text(s, "quorvelUid", out.QuorvelUid), text(s, "identifier", out.Identifier),
       text(s, "name", out.Name), text(s, "status", out.Status), text(s, "type", out.Type)});
}

Status decodeInto(const json& j, Paging& out) {
  constexpr std::string_view s = "Paging";
  return decodeMembers(s, j,
                       {int32(s, "pageNumber", out.PageNumber), int32(s, "pageSize", out.PageSize),
                        int32(s, "totalCount", out.TotalCount)});
}

Status decodeInto(const json& j, QuorvelPeripheralListResponse& out) {
  constexpr std::string_view s = "QuorvelPeripheralListResponse";
  // Written out by hand because the value is an array of nested schemas, which the string and
  // integer helpers cannot store.
  Member items{"items",
               [&out](const json& v) -> Status {
                 if (!v.is_array()) {
                   return Fail(decodeError("QuorvelPeripheralListResponse", "items", v, "array"));
                 }
                 // A second member for the same field, such as "Items" after "items", replaces the
                 // list; without the clear its elements would be appended.
                 out.Items.clear();
                 for (const json& element : v) {
                   QuorvelPeripheralResponseSchema item;
                   // One element that does not decode fails the whole list. A null element
                   // succeeds and adds an item that keeps its initial values.
                   QUORVEL_TRY(decodeInto(element, item));
                   out.Items.push_back(std::move(item));
                 }
                 return {};
               },
               [&out] { out.Items.clear(); }};
  // Decodes into the existing record, so two members that match `paging` are merged:
  // {"pageNumber":1} followed by {"pageSize":5} leaves both set. Null keeps the record as it is.
  Member paging{"paging", [&out](const json& v) { return decodeInto(v, out.Paging); }, nullptr};
  // The members are copied into the list, but their lambdas still refer to `out`, so the copies
  // fill the same object.
  return decodeMembers(s, j, {items, paging});
}

Status decodeInto(const json& j, HealthStatusResponse& out) {
  constexpr std::string_view s = "HealthStatusResponse";
  return decodeMembers(
      s, j,
      {text(s, "buildDate", out.BuildDate), text(s, "buildNumber", out.BuildNumber),
       text(s, "environment", out.Environment), text(s, "message", out.Message),
       text(s, "status", out.Status), text(s, "version", out.Version)});
}

// Each maximal part of an ill-formed sequence becomes one U+FFFD, as Unicode recommends; valid
// text comes back unchanged. A back end that sends a Latin-1 name then costs that name its
// accents, not the whole answer.
std::string replaceInvalidUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Made unsigned because plain char may be signed; a byte such as 0xE9 would then be negative
    // and pass for ASCII in the next test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
      continue;
    }
    // How many continuation bytes follow the lead byte, and the range the first one must be in
    // (no overlong forms, no surrogates, nothing above U+10FFFF).
    std::size_t need = 0;
    // These limits hold for the first continuation byte alone; later ones are checked against 0x80
    // to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // A stray continuation byte, 0xC0, 0xC1 or anything from 0xF5 up cannot start a character,
      // so each such byte is replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    // Stops at the first byte that does not fit and leaves it for the next round. A Latin-1 0xE9
    // right before a closing quote is thus replaced alone, and the quote still ends the JSON
    // string.
    for (std::size_t k = 0; k < need && end < text.size(); ++k, ++end) {
      const auto b = static_cast<unsigned char>(text[end]);
      if (b < (k == 0 ? low : 0x80) || b > (k == 0 ? high : 0xBF)) break;
    }
    // Whole only if the lead byte and its `need` continuation bytes were all found. For E2 82 41
    // the length is 2 instead of 3, so E2 82 becomes one U+FFFD and 41 is read next as "A".
    if (end - i == need + 1) {
      out += text.substr(i, end - i);
    } else {
      out += kReplacement;
    }
    i = end;
  }
  return out;
}

// No answer of this API nests deeper than a few levels. A deeper one is refused before it is
// parsed: 4 MiB of nested arrays would cost the parser some 180 MB.
constexpr int kMaxNesting = 64;

// Counts open brackets in one pass without building anything. It does not check that brackets pair
// up by kind; the parser reports that.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted as structure.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 64th open level still passes, the 65th is refused.
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The count stays at zero on surplus closing brackets; if it went negative, deeper nesting
      // after them would pass.
      --depth;
    }
  }
  return false;
}

// The way into the JSON library for all decoding here: its exceptions end in this function and
// come out as ErrorCode::Decode.
Result<json> parseJson(std::string_view text) {
  if (nestedTooDeep(text)) {
    return Fail(fmt::format("json: nested deeper than {} levels", kMaxNesting), ErrorCode::Decode);
  }
  try {
    // The text must be exactly one JSON value. Empty input and trailing characters throw, as does
    // a number too large for a double, such as 1e999.
    return json::parse(replaceInvalidUtf8(text));
  } catch (const json::exception& e) {
    return Fail(fmt::format("json: {}", e.what()), ErrorCode::Decode);
  }
}

// Fills a value-initialised T, so members missing from the text keep their initial values. The
// object is returned only when all decoding succeeded; a half-filled one is dropped.
template <typename T>
Result<T> decode(std::string_view text) {
  QUORVEL_TRY_ASSIGN(auto parsed, parseJson(text));
  T out{};
  QUORVEL_TRY(decodeInto(parsed, out));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string EncodeQuorvelTokenCreateSchema(const QuorvelTokenCreateSchema& v) {
  return ObjectWriter().Text("deviceIdentifier", v.DeviceIdentifier).Done();
}

// The optional members appear only when set: with just an identifier "a" and a type "b" the text
// is {"identifier":"a","type":"b"}.
std::string EncodeQuorvelPeripheralCreateSchema(const QuorvelPeripheralCreateSchema& v) {
  return ObjectWriter()
      .Text("identifier", v.Identifier)
      .Text("name", v.Name)
      .Text("peripheralUid", v.PeripheralUid)
      .Text("status", v.Status)
      .Text("type", v.Type)
      .Done();
}

// An unset name or status is left out instead of sent as null; `type` is sent each time.
std::string EncodeQuorvelPeripheralUpdateSchema(const QuorvelPeripheralUpdateSchema& v) {
  return ObjectWriter().Text("name", v.Name).Text("status", v.Status).Text("type", v.Type).Done();
}

std::string EncodeQuorvelAutoRegisterResponse(const QuorvelAutoRegisterResponse& v) {
  return ObjectWriter()
      .Text("activationCode", v.ActivationCode)
      .Text("deviceIdentifier", v.DeviceIdentifier)
      .Text("quorvelUid", v.QuorvelUid)
      .Done();
}

std::string EncodeQuorvelTokenResponse(const QuorvelTokenResponse& v) {
  return ObjectWriter()
      .Text("connectionString", v.ConnectionString)
      .Text("quorvelToken", v.QuorvelToken)
      .Text("quorvelUid", v.QuorvelUid)
      .Done();
}

std::string EncodeDeviceAuthorizationErrorResponse(const DeviceAuthorizationErrorResponse& v) {
  return ObjectWriter().Text("error", v.Error).Done();
}

std::string EncodeQuorvelPeripheralResponseSchema(const QuorvelPeripheralResponseSchema& v) {
  return ObjectWriter()
      .Text("error", v.Error)
      .Text("quorvelPeripheralUid", v.QuorvelPeripheralUid)
      .Text("quorvelUid", v.QuorvelUid)
      .Text("identifier", v.Identifier)
      .Text("name", v.Name)
      .Text("status", v.Status)
      .Text("type", v.Type)
      .Done();
}

std::string EncodeQuorvelPeripheralListResponse(const QuorvelPeripheralListResponse& v) {
  std::string items = "[";
  for (const auto& item : v.Items) {
    // Same test as in ObjectWriter::Raw: a size of 1 is the bare "[", so an empty list comes out
    // as "[]".
    if (items.size() > 1) items += ',';
    items += EncodeQuorvelPeripheralResponseSchema(item);
  }
  items += ']';
  std::string paging = ObjectWriter()
                           .Int("pageNumber", v.Paging.PageNumber)
                           .Int("pageSize", v.Paging.PageSize)
                           .Int("totalCount", v.Paging.TotalCount)
                           .Done();
  // Both values are already JSON, hence Raw; Text would turn them into quoted strings.
  return ObjectWriter().Raw("items", items).Raw("paging", paging).Done();
}

std::string EncodeHealthStatusResponse(const HealthStatusResponse& v) {
  return ObjectWriter()
      .Text("buildDate", v.BuildDate)
      .Text("buildNumber", v.BuildNumber)
      .Text("environment", v.Environment)
      .Text("message", v.Message)
      .Text("status", v.Status)
      .Text("version", v.Version)
      .Done();
}

// Each map value is itself JSON text, so a string needs its own quotes. The first value that does
// not parse fails the whole body, with its key named in the error; an empty value is such a case.
Result<std::string> EncodePostQuorvelsJSONRequestBody(const PostQuorvelsJSONRequestBody& v) {
  ObjectWriter writer;
  for (const auto& [key, text] : v) {
    auto value = parseJson(text);
    if (!value) return Fail(value.error().Context(fmt::format("encoding member \"{}\"", key)));
    // Writing the parsed value back, not the caller's text, ensures that exactly one value lands
    // under the key and drops whitespace between tokens: { "a" : 1 } becomes {"a":1}.
    writer.Raw(key, value->dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return writer.Done();
}

// This and the wrappers below only choose the type; decodeInto's overload for it does the work.
Result<QuorvelTokenCreateSchema> DecodeQuorvelTokenCreateSchema(std::string_view t) {
  return decode<QuorvelTokenCreateSchema>(t);
}
Result<QuorvelPeripheralCreateSchema> DecodeQuorvelPeripheralCreateSchema(std::string_view t) {
  return decode<QuorvelPeripheralCreateSchema>(t);
}
Result<QuorvelPeripheralUpdateSchema> DecodeQuorvelPeripheralUpdateSchema(std::string_view t) {
  return decode<QuorvelPeripheralUpdateSchema>(t);
}
Result<QuorvelAutoRegisterResponse> DecodeQuorvelAutoRegisterResponse(std::string_view t) {
  return decode<QuorvelAutoRegisterResponse>(t);
}
Result<QuorvelTokenResponse> DecodeQuorvelTokenResponse(std::string_view t) {
  return decode<QuorvelTokenResponse>(t);
}
Result<DeviceAuthorizationErrorResponse> DecodeDeviceAuthorizationErrorResponse(
    std::string_view t) {
  return decode<DeviceAuthorizationErrorResponse>(t);
}
Result<QuorvelPeripheralResponseSchema> DecodeQuorvelPeripheralResponseSchema(std::string_view t) {
  return decode<QuorvelPeripheralResponseSchema>(t);
}
Result<QuorvelPeripheralListResponse> DecodeQuorvelPeripheralListResponse(std::string_view t) {
  return decode<QuorvelPeripheralListResponse>(t);
}
Result<HealthStatusResponse> DecodeHealthStatusResponse(std::string_view t) {
  return decode<HealthStatusResponse>(t);
}

// The counterpart of the encoder above, without a schema: keys are kept as spelled and no member
// is dropped.
Result<PostQuorvelsJSONRequestBody> DecodePostQuorvelsJSONRequestBody(std::string_view t) {
  QUORVEL_TRY_ASSIGN(auto parsed, parseJson(t));
  PostQuorvelsJSONRequestBody out;
  // Null gives an empty body, in line with how decodeMembers treats it.
  if (parsed.is_null()) return out;
  if (!parsed.is_object()) {
    return Fail(fmt::format("json: cannot decode {} into an object", typeName(parsed)),
                ErrorCode::Decode);
  }
  for (const auto& [key, value] : parsed.items()) {
    // The value is stored as JSON text again, so the string hello is kept with its quotes and can
    // be passed back to the encoder.
    out[key] = value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out;
}

}  // namespace quorvel::apispec
