// The Core API facade: one call per purpose, each request carrying the bearer token.

#include <utility>

#include <fmt/format.h>

#include "coreapi/rest.hpp"

namespace quorvel::api {

// Wraps the typed apispec client in one call per purpose. NewClient builds that client with a
// request editor that adds the bearer token and with the caller's proxies, and the Client then
// holds it through a shared pointer. Each call first gets the typed client from typed(), sends
// through it, and returns the first error it meets. Some calls return a parsed record that also
// carries unexpected statuses; the others turn a status outside 200 to 299 into an error and
// return only the decoded body.
apispec::RequestEditorFn BearerTokenEditor(std::string token) {
  // The header value is built once and captured by value, since the editor runs after this
  // function has returned.
  return [value = "Bearer " + token](const apispec::Context&,
                                     apispec::HttpRequest& request) -> Status {
    request.Header.Set("Authorization", value);
    return {};
  };
}

// A 404 gets its own code, so a caller can tell a missing object from other refusals: 404 gives
// NotFound, 500 gives Transport.
Error NotAccepted(int statusCode) {
  return Error(fmt::format("got non-2xx response code: {}", statusCode),
               statusCode == 404 ? ErrorCode::NotFound : ErrorCode::Transport);
}

Result<Client> NewClient(std::string baseUrl, std::string token,
                         const apispec::ProxySettings& proxies) {
  apispec::SenderOptions sender;
  sender.proxies = proxies;
  QUORVEL_TRY_ASSIGN(
      auto typed,
      apispec::NewClient(std::move(baseUrl),
                         {apispec::WithRequestEditorFn(BearerTokenEditor(std::move(token))),
                          apispec::WithSenderOptions(std::move(sender))}));
  return Client(std::move(typed));
}

Client::Client(apispec::Client api)
    : api_(std::make_shared<const apispec::Client>(std::move(api))) {}

// The pointer is borrowed from api_, so it must not outlive the last owner of that client. An
// empty api_ becomes an error here, which lets the calls below dereference the result unchecked.
Result<const apispec::Client*> Client::typed() const {
  if (!api_) return Fail("no Core API client");
  return api_.get();
}

// Success here does not mean healthy: a 503 with a JSON content type is decoded into JSON503, and
// a 500 leaves both typed members empty without an error.
Result<apispec::GetHealthResponse> Client::Health(const apispec::Context& ctx) const {
  QUORVEL_TRY_ASSIGN(const auto* api, typed());
  QUORVEL_TRY_ASSIGN(auto response, api->GetHealth(ctx));
  return apispec::ParseGetHealthResponse(std::move(response));
}

Result<apispec::PostQuorvelsResponse> Client::CreateQuorvel(const apispec::Context& ctx) const {
  QUORVEL_TRY_ASSIGN(const auto* api, typed());
  QUORVEL_TRY_ASSIGN(auto response, api->PostQuorvels(ctx, apispec::PostQuorvelsJSONRequestBody{}));
  return apispec::ParsePostQuorvelsResponse(std::move(response));
}

// A 400 with a JSON content type is no error either; it arrives decoded in JSON400.
Result<apispec::PostQuorvelsTokenResponse> Client::GetQuorvelTokenAndConnectionString(
    const apispec::Context& ctx, std::string_view quorvelUid, std::string_view identifier) const {
  QUORVEL_TRY_ASSIGN(const auto* api, typed());
  apispec::QuorvelTokenCreateSchema body{std::string(identifier)};
  QUORVEL_TRY_ASSIGN(auto response, api->PostQuorvelsToken(ctx, quorvelUid, body));
  return apispec::ParsePostQuorvelsTokenResponse(std::move(response));
}

Result<apispec::QuorvelPeripheralResponseSchema> Client::RegisterPeripheral(
    const apispec::Context& ctx, std::string_view quorvelUid,
    const apispec::QuorvelPeripheralCreateSchema& request) const {
  QUORVEL_TRY_ASSIGN(const auto* api, typed());
  QUORVEL_TRY_ASSIGN(auto response, api->PostQuorvelsPeripherals(ctx, quorvelUid, request));
  // A 201 passes as well as a 200, and the body is decoded whatever its content type.
  if (response.StatusCode < 200 || response.StatusCode > 299) {
    return Fail(NotAccepted(response.StatusCode));
  }
  return apispec::DecodeQuorvelPeripheralResponseSchema(response.Body);
}

Result<apispec::QuorvelPeripheralListResponse> Client::ListPeripherals(
    const apispec::Context& ctx, std::string_view quorvelUid,
    const std::optional<apispec::GetQuorvelsPeripheralsParams>& params) const {
  QUORVEL_TRY_ASSIGN(const auto* api, typed());
  QUORVEL_TRY_ASSIGN(auto response, api->GetQuorvelsPeripherals(ctx, quorvelUid, params));
  if (response.StatusCode < 200 || response.StatusCode > 299) {
    return Fail(fmt::format("got non-200 response code: {}", response.StatusCode));
  }
  return apispec::DecodeQuorvelPeripheralListResponse(response.Body);
}

// Only a 200 with a JSON content type fills JSON200, so callers must check that member: a 404
// still returns a record.
Result<apispec::PutQuorvelsPeripheralsDetailsResponse> Client::UpdatePeripheral(
    const apispec::Context& ctx, std::string_view quorvelUid, std::string_view peripheralUid,
    const apispec::QuorvelPeripheralUpdateSchema& request) const {
  QUORVEL_TRY_ASSIGN(const auto* api, typed());
  QUORVEL_TRY_ASSIGN(auto response,
                     api->PutQuorvelsPeripheralsDetails(ctx, quorvelUid, peripheralUid, request));
  return apispec::ParsePutQuorvelsPeripheralsDetailsResponse(std::move(response));
}

}  // namespace quorvel::api
