// The Core API facade: one call per purpose, each request carrying the bearer token.

#include <utility>

#include <fmt/format.h>

#include "coreapi/coreapi.hpp"

namespace quorvel::api {

apispec::RequestEditorFn BearerTokenEditor(std::string token) {
  return [value = "Bearer " + token](const apispec::Context&,
                                     apispec::HttpRequest& request) -> Status {
    request.Header.Set("Authorization", value);
    return {};
  };
}

Result<apispec::Client> NewTypedClient(std::string baseUrl, std::string token,
                                       const apispec::ProxySettings& proxies) {
  apispec::SenderOptions sender;
  sender.Proxies = proxies;
  return apispec::NewClient(std::move(baseUrl),
                            {apispec::WithRequestEditorFn(BearerTokenEditor(std::move(token))),
                             apispec::WithSenderOptions(std::move(sender))});
}

Result<Client> NewClient(std::string baseUrl, std::string token,
                         const apispec::ProxySettings& proxies) {
  QUORVEL_TRY_ASSIGN(auto typed, NewTypedClient(std::move(baseUrl), std::move(token), proxies));
  return Client(std::move(typed));
}

Result<apispec::GetHealthResponse> Client::Health(const apispec::Context& ctx) const {
  QUORVEL_TRY_ASSIGN(auto response, api_.GetHealth(ctx));
  return apispec::ParseGetHealthResponse(std::move(response));
}

Result<apispec::PostQuorvelsResponse> Client::CreateQuorvel(const apispec::Context& ctx) const {
  QUORVEL_TRY_ASSIGN(auto response, api_.PostQuorvels(ctx, apispec::PostQuorvelsJSONRequestBody{}));
  return apispec::ParsePostQuorvelsResponse(std::move(response));
}

Result<apispec::PostQuorvelsTokenResponse> Client::GetQuorvelTokenAndConnectionString(
    const apispec::Context& ctx, std::string_view quorvelUid, std::string_view identifier) const {
  apispec::QuorvelTokenCreateSchema body{std::string(identifier)};
  QUORVEL_TRY_ASSIGN(auto response, api_.PostQuorvelsToken(ctx, quorvelUid, body));
  return apispec::ParsePostQuorvelsTokenResponse(std::move(response));
}

Result<apispec::QuorvelPeripheralListResponse> Client::ListPeripherals(
    const apispec::Context& ctx, std::string_view quorvelUid,
    const std::optional<apispec::GetQuorvelsPeripheralsParams>& params) const {
  QUORVEL_TRY_ASSIGN(auto response, api_.GetQuorvelsPeripherals(ctx, quorvelUid, params));
  if (response.StatusCode < 200 || response.StatusCode > 299) {
    return Fail(fmt::format("got non-200 response code: {}", response.StatusCode));
  }
  return apispec::DecodeQuorvelPeripheralListResponse(response.Body);
}

Result<apispec::PutQuorvelsPeripheralsDetailsResponse> Client::UpdatePeripheral(
    const apispec::Context& ctx, std::string_view quorvelUid, std::string_view peripheralUid,
    const apispec::QuorvelPeripheralUpdateSchema& request) const {
  QUORVEL_TRY_ASSIGN(auto response,
                     api_.PutQuorvelsPeripheralsDetails(ctx, quorvelUid, peripheralUid, request));
  return apispec::ParsePutQuorvelsPeripheralsDetailsResponse(std::move(response));
}

}  // namespace quorvel::api
