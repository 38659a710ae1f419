// The typed client: construction, options, header fields and the send operations.

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "coreapi/rest.hpp"

namespace quorvel::apispec {

// Keeps header fields as an ordered list of pairs, builds a client from options, and sends its
// requests. NewClient applies the options, then fills in what they left unset. Each operation
// hands the client's Server to a request builder and passes the outcome to send, which runs the
// editors and calls Sender. Failures travel back as Result or Status, and the first one ends the
// call.
void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first clears duplicates in any case, so the field moves to the end: setting "accept"
  // on Accept, Host leaves Host, accept.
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

// An absent field and one with an empty value both give empty text; Has tells them apart.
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
    // Copied, not moved, so the option can be applied again; clients built from it share one
    // sender.
    client.Sender = doer;
    return {};
  };
}

ClientOption WithSenderOptions(SenderOptions options) {
  return [options = std::move(options)](apispec::Client& client) -> Status {
    // Each application makes a new sender and replaces one set by an earlier option.
    client.Sender = NewCurlSender(options);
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
  // Also covers an option that set a null sender, so send can dereference Sender unchecked.
  if (!client.Sender) client.Sender = NewCurlSender();
  return client;
}

// Editors run in the order they were added, each seeing the changes of those before it.
Status Client::applyEditors(const Context& ctx, HttpRequest& request) const {
  for (const auto& editor : RequestEditors) {
    QUORVEL_TRY(editor(ctx, request));
  }
  return {};
}

Result<HttpResponse> Client::send(const Context& ctx, Result<HttpRequest> request) const {
  // A request that could not be built ends here, before any editor runs.
  if (!request) return Fail(request.error());
  QUORVEL_TRY(applyEditors(ctx, *request));
  return Sender->Do(ctx, *request);
}

Result<HttpResponse> Client::PostQuorvels(const Context& ctx,
                                          const PostQuorvelsJSONRequestBody& body) const {
  return send(ctx, NewPostQuorvelsRequest(Server, body));
}

Result<HttpResponse> Client::PostQuorvelsToken(const Context& ctx, std::string_view quorvelUid,
                                               const QuorvelTokenCreateSchema& body) const {
  return send(ctx, NewPostQuorvelsTokenRequest(Server, quorvelUid, body));
}

Result<HttpResponse> Client::GetQuorvelsPeripherals(
    const Context& ctx, std::string_view quorvelUid,
    const std::optional<GetQuorvelsPeripheralsParams>& params) const {
  return send(ctx, NewGetQuorvelsPeripheralsRequest(Server, quorvelUid, params));
}

Result<HttpResponse> Client::PostQuorvelsPeripherals(
    const Context& ctx, std::string_view quorvelUid,
    const QuorvelPeripheralCreateSchema& body) const {
  return send(ctx, NewPostQuorvelsPeripheralsRequest(Server, quorvelUid, body));
}

Result<HttpResponse> Client::PutQuorvelsPeripheralsDetails(
    const Context& ctx, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    const QuorvelPeripheralUpdateSchema& body) const {
  return send(
      ctx, NewPutQuorvelsPeripheralsDetailsRequest(Server, quorvelUid, quorvelPeripheralUid, body));
}

// Takes no box uid, yet still passes through the editors like the other operations.
Result<HttpResponse> Client::GetHealth(const Context& ctx) const {
  return send(ctx, NewGetHealthRequest(Server));
}

}  // namespace quorvel::apispec
