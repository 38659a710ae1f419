// The request builders with arbitrary server text, path parameters and query parameters. Every
// URL built must parse again to the server's scheme and host, end in the operation's path with
// each parameter as one escaped segment, and carry the query parameters (and nothing else) back.
//
// Input: NUL-separated pieces: flags, server, quorvelUid, quorvelPeripheralUid, sortBy,
// sortDirection, peripheral types (comma-separated). The flags' first byte says which query
// members are present; the next eight bytes are the page number and size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "coreapi/rest.hpp"
#include "coreapi/url.hpp"
#include "fuzz_support.hpp"

namespace apispec = quorvel::apispec;
namespace url = quorvel::apispec::url;
using quorvel::fuzz::Quoted;

namespace {

std::vector<std::string> splitTypes(const std::string& text) {
  std::vector<std::string> types;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    types.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return types;
}

// Checks one built request against the server it was built for.
void checkTarget(const quorvel::Result<apispec::HttpRequest>& request, const url::Url& server,
                 const std::string& serverText, const std::string& expectedSuffix) {
  FUZZ_CHECK(request, Quoted(serverText) + ": " + (request ? "" : request.error().Text()));
  auto target = url::parse(request->Url);
  FUZZ_CHECK(target, Quoted(request->Url) + ": " + (target ? "" : target.error().Text()));
  FUZZ_CHECK(target->scheme == server.scheme, Quoted(serverText) + " -> " + Quoted(request->Url));
  FUZZ_CHECK(target->authority == server.authority,
             Quoted(serverText) + " -> " + Quoted(request->Url));
  FUZZ_CHECK(!target->fragment, Quoted(request->Url));
  FUZZ_CHECK(target->path.ends_with(expectedSuffix),
             Quoted(request->Url) + " does not end in " + Quoted(expectedSuffix));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pieces = quorvel::fuzz::Split(quorvel::fuzz::AsText(data, size), 7);
  const std::string& flags = pieces[0];
  const std::string& serverText = pieces[1];
  const std::string& uid = pieces[2];
  const std::string& peripheralUid = pieces[3];

  std::optional<apispec::GetQuorvelsPeripheralsParams> params;
  if (!flags.empty() && (flags[0] & 0x80) != 0) {
    params.emplace();
    int32_t numbers[2] = {0, 0};
    std::memcpy(numbers, flags.data() + 1, std::min<size_t>(flags.size() - 1, sizeof(numbers)));
    if (flags[0] & 0x01) params->PageNumber = numbers[0];
    if (flags[0] & 0x02) params->PageSize = numbers[1];
    if (flags[0] & 0x04) params->SortBy = pieces[4];
    if (flags[0] & 0x08) params->SortDirection = pieces[5];
    if (flags[0] & 0x10) params->QuorvelPeripheralType = splitTypes(pieces[6]);
    if (flags[0] & 0x20) params->QuorvelPeripheralType.emplace();
  }

  const auto server = url::parse(serverText);
  const auto health = apispec::NewGetHealthRequest(serverText);
  FUZZ_CHECK(bool(server) == bool(health), Quoted(serverText));
  if (!server) return 0;

  const std::string uidSegment = url::escapePathSegment(uid);
  const std::string peripheralSegment = url::escapePathSegment(peripheralUid);
  // Every uid stays one segment, "." and ".." included, so the path always ends as built.
  checkTarget(health, *server, serverText, "health");
  checkTarget(apispec::NewPostQuorvelsRequest(serverText, {}), *server, serverText, "quorvels");
  checkTarget(apispec::NewPostQuorvelsTokenRequest(serverText, uid, {}), *server, serverText,
              "quorvels/" + uidSegment);
  checkTarget(apispec::NewPostQuorvelsPeripheralsRequest(serverText, uid, {}), *server, serverText,
              "quorvels/" + uidSegment + "/peripherals");
  checkTarget(apispec::NewPutQuorvelsPeripheralsDetailsRequest(serverText, uid, peripheralUid, {}),
              *server, serverText, "quorvels/" + uidSegment + "/peripherals/" + peripheralSegment);

  const auto list = apispec::NewGetQuorvelsPeripheralsRequest(serverText, uid, params);
  checkTarget(list, *server, serverText, "quorvels/" + uidSegment + "/peripherals");

  // The query holds exactly the parameters given, by name in byte order, values in order.
  std::multimap<std::string, std::string> expected;
  if (params) {
    if (params->PageNumber) expected.emplace("pageNumber", std::to_string(*params->PageNumber));
    if (params->PageSize) expected.emplace("pageSize", std::to_string(*params->PageSize));
    if (params->SortBy) expected.emplace("sortBy", *params->SortBy);
    if (params->SortDirection) expected.emplace("sortDirection", *params->SortDirection);
    if (params->QuorvelPeripheralType) {
      if (params->QuorvelPeripheralType->empty()) expected.emplace("quorvelPeripheralType", "");
      for (const auto& type : *params->QuorvelPeripheralType)
        expected.emplace("quorvelPeripheralType", type);
    }
  }
  const auto target = url::parse(list->Url);
  FUZZ_CHECK(bool(target->query) == !expected.empty(), Quoted(list->Url));
  if (target->query) {
    auto pairs = url::parseQuery(*target->query);
    FUZZ_CHECK(pairs, Quoted(list->Url) + ": " + (pairs ? "" : pairs.error().Text()));
    const std::vector<std::pair<std::string, std::string>> got = *pairs;
    const std::vector<std::pair<std::string, std::string>> want(expected.begin(), expected.end());
    FUZZ_CHECK(got == want, Quoted(list->Url));
  }
  return 0;
}
