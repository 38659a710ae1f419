// The typed client: construction, options, header fields and the send operations.

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "coreapi/coreapi.hpp"

namespace quorvel::apispec {

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_,
                [&](const auto& field) { return EqualsIgnoringAsciiCase(field.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoringAsciiCase(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualsIgnoringAsciiCase(field.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoringAsciiCase(n, name)) values.push_back(v);
  }
  return values;
}

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](apispec::Client& client) -> Status {
    client.RequestEditors.push_back(editor);
    return {};
  };
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](apispec::Client& client) -> Status {
    client.Client = doer;
    return {};
  };
}

ClientOption WithSenderOptions(SenderOptions options) {
  return [options = std::move(options)](apispec::Client& client) -> Status {
    client.Client = NewCurlSender(options);
    return {};
  };
}

Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options) {
  Client client;
  client.Server = std::move(server);
  for (const auto& option : options) {
    QUORVEL_TRY(option(client));
  }
  if (client.Server.empty() || client.Server.back() != '/') client.Server += '/';
  if (!client.Client) client.Client = NewCurlSender();
  return client;
}

Status Client::applyEditors(const Context& ctx, HttpRequest& request,
                            const Editors& editors) const {
  for (const auto& editor : RequestEditors) {
    QUORVEL_TRY(editor(ctx, request));
  }
  for (const auto& editor : editors) {
    QUORVEL_TRY(editor(ctx, request));
  }
  return {};
}

Result<HttpResponse> Client::send(const Context& ctx, Result<HttpRequest> request,
                                  const Editors& editors) const {
  if (!request) return Fail(request.error());
  QUORVEL_TRY(applyEditors(ctx, *request, editors));
  return Client->Do(ctx, *request);
}

Result<HttpResponse> Client::PostQuorvelsWithBody(const Context& ctx, std::string_view contentType,
                                                  std::string body, const Editors& editors) const {
  return send(ctx, NewPostQuorvelsRequestWithBody(Server, contentType, std::move(body)), editors);
}

Result<HttpResponse> Client::PostQuorvels(const Context& ctx,
                                          const PostQuorvelsJSONRequestBody& body,
                                          const Editors& editors) const {
  return send(ctx, NewPostQuorvelsRequest(Server, body), editors);
}

Result<HttpResponse> Client::PostQuorvelsTokenWithBody(const Context& ctx,
                                                       std::string_view quorvelUid,
                                                       std::string_view contentType,
                                                       std::string body,
                                                       const Editors& editors) const {
  return send(ctx,
              NewPostQuorvelsTokenRequestWithBody(Server, quorvelUid, contentType, std::move(body)),
              editors);
}

Result<HttpResponse> Client::PostQuorvelsToken(const Context& ctx, std::string_view quorvelUid,
                                               const QuorvelTokenCreateSchema& body,
                                               const Editors& editors) const {
  return send(ctx, NewPostQuorvelsTokenRequest(Server, quorvelUid, body), editors);
}

Result<HttpResponse> Client::GetQuorvelsPeripherals(
    const Context& ctx, std::string_view quorvelUid,
    const std::optional<GetQuorvelsPeripheralsParams>& params, const Editors& editors) const {
  return send(ctx, NewGetQuorvelsPeripheralsRequest(Server, quorvelUid, params), editors);
}

Result<HttpResponse> Client::PostQuorvelsPeripheralsWithBody(const Context& ctx,
                                                             std::string_view quorvelUid,
                                                             std::string_view contentType,
                                                             std::string body,
                                                             const Editors& editors) const {
  return send(
      ctx,
      NewPostQuorvelsPeripheralsRequestWithBody(Server, quorvelUid, contentType, std::move(body)),
      editors);
}

Result<HttpResponse> Client::PostQuorvelsPeripherals(const Context& ctx,
                                                     std::string_view quorvelUid,
                                                     const QuorvelPeripheralCreateSchema& body,
                                                     const Editors& editors) const {
  return send(ctx, NewPostQuorvelsPeripheralsRequest(Server, quorvelUid, body), editors);
}

Result<HttpResponse> Client::PutQuorvelsPeripheralsDetailsWithBody(
    const Context& ctx, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    std::string_view contentType, std::string body, const Editors& editors) const {
  return send(ctx,
              NewPutQuorvelsPeripheralsDetailsRequestWithBody(
                  Server, quorvelUid, quorvelPeripheralUid, contentType, std::move(body)),
              editors);
}

Result<HttpResponse> Client::PutQuorvelsPeripheralsDetails(
    const Context& ctx, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    const QuorvelPeripheralUpdateSchema& body, const Editors& editors) const {
  return send(
      ctx, NewPutQuorvelsPeripheralsDetailsRequest(Server, quorvelUid, quorvelPeripheralUid, body),
      editors);
}

Result<HttpResponse> Client::GetHealth(const Context& ctx, const Editors& editors) const {
  return send(ctx, NewGetHealthRequest(Server), editors);
}

}  // namespace quorvel::apispec
