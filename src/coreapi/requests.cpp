// Request builders of the six operations.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "coreapi/rest.hpp"
#include "coreapi/url.hpp"

namespace quorvel::apispec {
namespace {

// Builds the HTTP request for each operation without sending it. A builder escapes the caller's
// identifiers, has operationUrl join the path to the server's URL, and wraps the result with
// jsonRequest or bodilessRequest, depending on whether the operation has a body. The peripherals
// listing also gets a query string from its optional parameters. A server URL that cannot be
// parsed is returned as an error, so no half-built request reaches the caller.
constexpr std::string_view kJsonContentType = "application/json";

// The URL of an operation: `path` (already styled, starting with "/") below the server's path.
Result<url::Url> operationUrl(std::string_view server, std::string_view path) {
  QUORVEL_TRY_ASSIGN(auto base, url::parse(server));
  // The dot makes the path relative, for example "./health". With its leading slash alone,
  // standard URL resolution would replace the server's own path instead of extending it.
  return url::resolvePath(base, "." + std::string(path));
}

HttpRequest bodilessRequest(std::string method, const url::Url& target) {
  HttpRequest request;
  request.Method = std::move(method);
  request.Url = target.String();
  return request;
}

HttpRequest jsonRequest(std::string method, const url::Url& target, std::string body) {
  HttpRequest request = bodilessRequest(std::move(method), target);
  // Assigning marks the body as present even when the text is empty, whereas bodilessRequest
  // leaves it unset.
  request.Body = std::move(body);
  request.Header.Add("Content-Type", kJsonContentType);
  return request;
}

// Form-styles the present members in their fixed order, then sorts the pairs by name.
Result<std::string> peripheralsQuery(const GetQuorvelsPeripheralsParams& params) {
  std::vector<std::string> fragments;
  // Name and value are escaped because the fragment is parsed again below; a raw "&" in a value
  // would split it into two pairs there.
  auto single = [&](std::string_view name, const std::string& value) {
    fragments.push_back(url::queryEscape(name) + "=" + url::queryEscape(value));
  };
  // The tests ask whether a member is present, not what it holds, so a page number of 0 is still
  // sent as "pageNumber=0".
  if (params.PageNumber) single("pageNumber", std::to_string(*params.PageNumber));
  if (params.PageSize) single("pageSize", std::to_string(*params.PageSize));
  if (params.SortBy) single("sortBy", *params.SortBy);
  if (params.SortDirection) single("sortDirection", *params.SortDirection);
  if (params.QuorvelPeripheralType) {
    const auto& types = *params.QuorvelPeripheralType;
    // A list that is present but empty still sends the name with an empty value, unlike an absent
    // list, which sends nothing.
    if (types.empty()) {
      single("quorvelPeripheralType", "");
    } else {
      // The name is repeated for each type: "a" and "b" give
      // "quorvelPeripheralType=a&quorvelPeripheralType=b". The separator test holds even for an
      // empty type, as the name has been appended by then.
      std::string exploded;
      for (const auto& type : types) {
        if (!exploded.empty()) exploded += '&';
        exploded += "quorvelPeripheralType=" + url::queryEscape(type);
      }
      fragments.push_back(std::move(exploded));
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // Parsing flattens the fragments into single pairs, since the type list may hold several, so
  // that encodeQuery sees them all together.
  for (const auto& fragment : fragments) {
    auto parsed = url::parseQuery(fragment);
    if (!parsed) return Fail(parsed.error().Context("parsing query parameter"));
    pairs.insert(pairs.end(), parsed->begin(), parsed->end());
  }
  return url::encodeQuery(pairs);
}

}  // namespace

Result<HttpRequest> NewPostQuorvelsRequest(std::string_view server,
                                           const PostQuorvelsJSONRequestBody& body) {
  // Encoding this body can fail, and it comes first, so its error is returned before the server
  // URL is looked at.
  QUORVEL_TRY_ASSIGN(auto encoded, EncodePostQuorvelsJSONRequestBody(body));
  QUORVEL_TRY_ASSIGN(auto target, operationUrl(server, "/quorvels"));
  return jsonRequest("POST", target, std::move(encoded));
}

Result<HttpRequest> NewPostQuorvelsTokenRequest(std::string_view server,
                                                std::string_view quorvelUid,
                                                const QuorvelTokenCreateSchema& body) {
  // The identifier is escaped as one path segment, so a "/" inside it cannot change which resource
  // the path names.
  QUORVEL_TRY_ASSIGN(
      auto target,
      operationUrl(server, fmt::format("/quorvels/{}", url::escapePathSegment(quorvelUid))));
  return jsonRequest("POST", target, EncodeQuorvelTokenCreateSchema(body));
}

Result<HttpRequest> NewGetQuorvelsPeripheralsRequest(
    std::string_view server, std::string_view quorvelUid,
    const std::optional<GetQuorvelsPeripheralsParams>& params) {
  QUORVEL_TRY_ASSIGN(auto target,
                     operationUrl(server, fmt::format("/quorvels/{}/peripherals",
                                                      url::escapePathSegment(quorvelUid))));
  if (params) {
    QUORVEL_TRY_ASSIGN(auto query, peripheralsQuery(*params));
    // Parameters with no member set give an empty query, and the target is then left as it was.
    if (!query.empty()) target.query = std::move(query);
  }
  return bodilessRequest("GET", target);
}

// Uses the same path as the listing; only the method and the body tell the two apart.
Result<HttpRequest> NewPostQuorvelsPeripheralsRequest(std::string_view server,
                                                      std::string_view quorvelUid,
                                                      const QuorvelPeripheralCreateSchema& body) {
  QUORVEL_TRY_ASSIGN(auto target,
                     operationUrl(server, fmt::format("/quorvels/{}/peripherals",
                                                      url::escapePathSegment(quorvelUid))));
  return jsonRequest("POST", target, EncodeQuorvelPeripheralCreateSchema(body));
}

Result<HttpRequest> NewPutQuorvelsPeripheralsDetailsRequest(
    std::string_view server, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    const QuorvelPeripheralUpdateSchema& body) {
  // The two identifiers are escaped separately, before formatting, so that the slashes of the
  // pattern stay separators.
  QUORVEL_TRY_ASSIGN(
      auto target, operationUrl(server, fmt::format("/quorvels/{}/peripherals/{}",
                                                    url::escapePathSegment(quorvelUid),
                                                    url::escapePathSegment(quorvelPeripheralUid))));
  return jsonRequest("PUT", target, EncodeQuorvelPeripheralUpdateSchema(body));
}

Result<HttpRequest> NewGetHealthRequest(std::string_view server) {
  QUORVEL_TRY_ASSIGN(auto target, operationUrl(server, "/health"));
  return bodilessRequest("GET", target);
}

}  // namespace quorvel::apispec
