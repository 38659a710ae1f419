// Request builders of the six operations.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "coreapi/coreapi.hpp"
#include "coreapi/url.hpp"

namespace quorvel::apispec {
namespace {

constexpr std::string_view kJsonContentType = "application/json";

// The URL of an operation: `path` (already styled, starting with "/") below the server's path.
Result<url::Url> operationUrl(std::string_view server, std::string_view path) {
  QUORVEL_TRY_ASSIGN(auto base, url::Parse(server));
  return url::ResolvePath(base, "." + std::string(path));
}

Result<HttpRequest> newRequest(std::string method, const url::Url& target,
                               std::optional<std::string> body, std::string_view contentType) {
  HttpRequest request;
  request.Method = std::move(method);
  request.Url = target.String();
  if (body) {
    request.Body = std::move(body);
    request.Header.Add("Content-Type", contentType);
  }
  return request;
}

// Form-styles the present members in their fixed order, then sorts the pairs by name.
Result<std::string> peripheralsQuery(const GetQuorvelsPeripheralsParams& params) {
  std::vector<std::string> fragments;
  auto single = [&](std::string_view name, const std::string& value) {
    fragments.push_back(url::QueryEscape(name) + "=" + url::QueryEscape(value));
  };
  if (params.PageNumber) single("pageNumber", std::to_string(*params.PageNumber));
  if (params.PageSize) single("pageSize", std::to_string(*params.PageSize));
  if (params.SortBy) single("sortBy", *params.SortBy);
  if (params.SortDirection) single("sortDirection", *params.SortDirection);
  if (params.QuorvelPeripheralType) {
    const auto& types = *params.QuorvelPeripheralType;
    if (types.empty()) {
      single("quorvelPeripheralType", "");
    } else {
      std::string exploded;
      for (const auto& type : types) {
        if (!exploded.empty()) exploded += '&';
        exploded += "quorvelPeripheralType=" + url::QueryEscape(type);
      }
      fragments.push_back(std::move(exploded));
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& fragment : fragments) {
    auto parsed = url::ParseQuery(fragment);
    if (!parsed) return Fail(parsed.error().Context("parsing query parameter"));
    pairs.insert(pairs.end(), parsed->begin(), parsed->end());
  }
  return url::EncodeQuery(pairs);
}

}  // namespace

Result<HttpRequest> NewPostQuorvelsRequest(std::string_view server,
                                           const PostQuorvelsJSONRequestBody& body) {
  QUORVEL_TRY_ASSIGN(auto encoded, EncodePostQuorvelsJSONRequestBody(body));
  return NewPostQuorvelsRequestWithBody(server, kJsonContentType, std::move(encoded));
}

Result<HttpRequest> NewPostQuorvelsRequestWithBody(std::string_view server,
                                                   std::string_view contentType, std::string body) {
  QUORVEL_TRY_ASSIGN(auto target, operationUrl(server, "/quorvels"));
  return newRequest("POST", target, std::move(body), contentType);
}

Result<HttpRequest> NewPostQuorvelsTokenRequest(std::string_view server,
                                                std::string_view quorvelUid,
                                                const QuorvelTokenCreateSchema& body) {
  return NewPostQuorvelsTokenRequestWithBody(server, quorvelUid, kJsonContentType,
                                             EncodeQuorvelTokenCreateSchema(body));
}

Result<HttpRequest> NewPostQuorvelsTokenRequestWithBody(std::string_view server,
                                                        std::string_view quorvelUid,
                                                        std::string_view contentType,
                                                        std::string body) {
  QUORVEL_TRY_ASSIGN(
      auto target,
      operationUrl(server, fmt::format("/quorvels/{}", url::EscapePathSegment(quorvelUid))));
  return newRequest("POST", target, std::move(body), contentType);
}

Result<HttpRequest> NewGetQuorvelsPeripheralsRequest(
    std::string_view server, std::string_view quorvelUid,
    const std::optional<GetQuorvelsPeripheralsParams>& params) {
  QUORVEL_TRY_ASSIGN(auto target,
                     operationUrl(server, fmt::format("/quorvels/{}/peripherals",
                                                      url::EscapePathSegment(quorvelUid))));
  if (params) {
    QUORVEL_TRY_ASSIGN(auto query, peripheralsQuery(*params));
    if (!query.empty()) target.query = std::move(query);
  }
  return newRequest("GET", target, std::nullopt, "");
}

Result<HttpRequest> NewPostQuorvelsPeripheralsRequest(std::string_view server,
                                                      std::string_view quorvelUid,
                                                      const QuorvelPeripheralCreateSchema& body) {
  return NewPostQuorvelsPeripheralsRequestWithBody(server, quorvelUid, kJsonContentType,
                                                   EncodeQuorvelPeripheralCreateSchema(body));
}

Result<HttpRequest> NewPostQuorvelsPeripheralsRequestWithBody(std::string_view server,
                                                              std::string_view quorvelUid,
                                                              std::string_view contentType,
                                                              std::string body) {
  QUORVEL_TRY_ASSIGN(auto target,
                     operationUrl(server, fmt::format("/quorvels/{}/peripherals",
                                                      url::EscapePathSegment(quorvelUid))));
  return newRequest("POST", target, std::move(body), contentType);
}

Result<HttpRequest> NewPutQuorvelsPeripheralsDetailsRequest(
    std::string_view server, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    const QuorvelPeripheralUpdateSchema& body) {
  return NewPutQuorvelsPeripheralsDetailsRequestWithBody(server, quorvelUid, quorvelPeripheralUid,
                                                         kJsonContentType,
                                                         EncodeQuorvelPeripheralUpdateSchema(body));
}

Result<HttpRequest> NewPutQuorvelsPeripheralsDetailsRequestWithBody(
    std::string_view server, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    std::string_view contentType, std::string body) {
  QUORVEL_TRY_ASSIGN(
      auto target, operationUrl(server, fmt::format("/quorvels/{}/peripherals/{}",
                                                    url::EscapePathSegment(quorvelUid),
                                                    url::EscapePathSegment(quorvelPeripheralUid))));
  return newRequest("PUT", target, std::move(body), contentType);
}

Result<HttpRequest> NewGetHealthRequest(std::string_view server) {
  QUORVEL_TRY_ASSIGN(auto target, operationUrl(server, "/health"));
  return newRequest("GET", target, std::nullopt, "");
}

}  // namespace quorvel::apispec
