#pragma once
// The typed REST layer under the facade: the HTTP request, the sender interface and the libcurl
// sender, the generated-style client with one method per operation, the request builders and
// the answer parsers. Only the coreapi module and its tests see it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "coreapi/coreapi.hpp"
#include "coreapi/wire.hpp"

namespace quorvel::apispec {

// ---------------------------------------------------------------------------------------------
// HTTP

struct HttpRequest {
  std::string Method;  // "GET", "POST", "PUT"
  std::string Url;     // absolute, already encoded
  Headers Header;
  std::optional<std::string> Body;  // absent: no body at all
};

// Sends a prepared request and returns the answer; an HTTP status of any value is not an error.
// Implementations are safe for concurrent calls.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  [[nodiscard]] virtual Result<HttpResponse> Do(const Context& ctx,
                                                const HttpRequest& request) const = 0;
};

// Where the libcurl sender looks up the trust anchors that verify a server. By default only the
// system's hashed CA directory: a certificate is read from it when a chain names its issuer, so
// the process never holds the whole bundle parsed. A box that must trust its own bundle or a
// private CA names it with OpenSSL's own variables, which the broker link's trust store honours
// as well: "SSL_CERT_FILE" (a PEM file of CAs, trusted besides the directory) and "SSL_CERT_DIR"
// (hashed directories instead of the system's, ':'-separated). Verification stays as strict
// either way; a named file that cannot be read fails every HTTPS request.
struct TrustSettings {
  std::string caFile;  // empty: none besides the directory
  std::string caDir;   // empty: the system's directory (libcurl's built-in one)

  static TrustSettings FromEnvironment(const std::map<std::string, std::string>& environment);
  // From the process environment, read once.
  static const TrustSettings& Process();

  bool operator==(const TrustSettings&) const = default;
};

// The whole request (every hop of a redirect chain, the body included) ends within this bound.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
// Answers whose body is larger fail.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
// The tenth redirect answer of a chain fails the request.
inline constexpr int kMaxRequestsPerChain = 10;

struct SenderOptions {
  ProxySettings proxies;
  TrustSettings trust = TrustSettings::Process();
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::size_t maxBodyBytes = kMaxBodyBytes;
};

// The libcurl sender. Every sender in the process draws on one pool of kept-alive connections
// (and one DNS and TLS-session cache), so clients rebuilt at each configuration load reuse them.
// TLS is verified against the system trust store (see TrustSettings); HTTP/2 is used where the
// server offers it. Redirects: at most ten requests per chain; 301/302/303 turn any method but
// GET/HEAD into a GET without body; 307/308 repeat method and body. "Authorization" goes only to
// the first request's scheme, host and port. A request with CR, LF or NUL in a header field is
// refused unsent (ErrorCode::InvalidArgument). Other failures carry ErrorCode::Timeout (a bound or
// the context's deadline was reached) or ErrorCode::Transport.
std::shared_ptr<HttpRequestDoer> NewCurlSender(SenderOptions options = {});

// ---------------------------------------------------------------------------------------------
// The typed client

struct Client;

// Runs before a request is sent; may change it (typically a header). Must be safe to run
// concurrently.
using RequestEditorFn = std::function<Status(const Context& ctx, HttpRequest& request)>;
using ClientOption = std::function<Status(Client& client)>;

// Appends an editor to RequestEditors; never fails.
ClientOption WithRequestEditorFn(RequestEditorFn editor);
// Uses `doer` instead of the libcurl sender.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
// Uses a libcurl sender with these settings (proxies, bounds).
ClientOption WithSenderOptions(SenderOptions options);

struct Client {
  std::string Server;                       // the base URL, ending in "/" once built
  std::shared_ptr<HttpRequestDoer> Sender;  // libcurl's unless an option set another
  std::vector<RequestEditorFn> RequestEditors;

  [[nodiscard]] Result<HttpResponse> PostQuorvels(const Context& ctx,
                                                  const PostQuorvelsJSONRequestBody& body) const;
  [[nodiscard]] Result<HttpResponse> PostQuorvelsToken(const Context& ctx,
                                                       std::string_view quorvelUid,
                                                       const QuorvelTokenCreateSchema& body) const;
  [[nodiscard]] Result<HttpResponse> GetQuorvelsPeripherals(
      const Context& ctx, std::string_view quorvelUid,
      const std::optional<GetQuorvelsPeripheralsParams>& params) const;
  [[nodiscard]] Result<HttpResponse> PostQuorvelsPeripherals(
      const Context& ctx, std::string_view quorvelUid,
      const QuorvelPeripheralCreateSchema& body) const;
  [[nodiscard]] Result<HttpResponse> PutQuorvelsPeripheralsDetails(
      const Context& ctx, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
      const QuorvelPeripheralUpdateSchema& body) const;
  [[nodiscard]] Result<HttpResponse> GetHealth(const Context& ctx) const;

  // Runs RequestEditors in order; the first failure ends the run.
  [[nodiscard]] Status applyEditors(const Context& ctx, HttpRequest& request) const;

 private:
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, Result<HttpRequest> request) const;
};

// Applies the options in order (the first failure is returned), makes Server end in "/" and
// installs the libcurl sender when no option set one.
[[nodiscard]] Result<Client> NewClient(std::string server,
                                       const std::vector<ClientOption>& options = {});

// ---------------------------------------------------------------------------------------------
// Request builders. Path parameters are percent-encoded as one path segment (a parameter that is
// exactly "." or ".." as "%2E" or "%2E%2E", so it is never resolved away); the operation path
// lands below the server URL's own path. Errors carry ErrorCode::InvalidArgument.

[[nodiscard]] Result<HttpRequest> NewPostQuorvelsRequest(std::string_view server,
                                                         const PostQuorvelsJSONRequestBody& body);
[[nodiscard]] Result<HttpRequest> NewPostQuorvelsTokenRequest(std::string_view server,
                                                              std::string_view quorvelUid,
                                                              const QuorvelTokenCreateSchema& body);
// With no parameter record the URL is left without query; a record rebuilds the query (sorted by
// name, no "?" when empty).
[[nodiscard]] Result<HttpRequest> NewGetQuorvelsPeripheralsRequest(
    std::string_view server, std::string_view quorvelUid,
    const std::optional<GetQuorvelsPeripheralsParams>& params);
[[nodiscard]] Result<HttpRequest> NewPostQuorvelsPeripheralsRequest(
    std::string_view server, std::string_view quorvelUid,
    const QuorvelPeripheralCreateSchema& body);
[[nodiscard]] Result<HttpRequest> NewPutQuorvelsPeripheralsDetailsRequest(
    std::string_view server, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    const QuorvelPeripheralUpdateSchema& body);
[[nodiscard]] Result<HttpRequest> NewGetHealthRequest(std::string_view server);

// ---------------------------------------------------------------------------------------------
// Answer parsers (the parsed answers are in coreapi/coreapi.hpp)

// A listed status with a JSON content type whose body does not decode fails (ErrorCode::Decode).
[[nodiscard]] Result<PostQuorvelsResponse> ParsePostQuorvelsResponse(HttpResponse response);
[[nodiscard]] Result<PostQuorvelsTokenResponse> ParsePostQuorvelsTokenResponse(
    HttpResponse response);
[[nodiscard]] Result<PutQuorvelsPeripheralsDetailsResponse>
ParsePutQuorvelsPeripheralsDetailsResponse(HttpResponse response);
[[nodiscard]] Result<GetHealthResponse> ParseGetHealthResponse(HttpResponse response);

}  // namespace quorvel::apispec

namespace quorvel::api {

// Sets "Authorization" to "Bearer %s" with `token` (an empty token included), replacing any
// earlier value; never fails.
apispec::RequestEditorFn BearerTokenEditor(std::string token);

}  // namespace quorvel::api
