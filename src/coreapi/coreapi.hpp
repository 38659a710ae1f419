#pragma once
// The Vemo Core REST API: the typed layer (`quorvel::apispec`: schemas, request builders, the
// typed client and its answer parsers, the libcurl sender) and the facade the rest of the daemon
// holds (`quorvel::api`).
//
// Nothing here throws; every fallible operation returns Result/Status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quorvel::apispec {

// ---------------------------------------------------------------------------------------------
// Process set-up

// Initialises libcurl once. The daemon calls it first thing in main, before any thread starts;
// later calls do nothing. The sender also calls it, so a forgotten call is not fatal.
void GlobalInit();

// ---------------------------------------------------------------------------------------------
// Enumerations: plain text, never checked against a list of values.

using QuorvelPeripheralTypeENUM = std::string;
using QuorvelPeripheralStatusENUM = std::string;
using QuorvelPeripheralErrorENUM = std::string;
using HealthStatusENUM = std::string;
using EnvironmentENUM = std::string;
using DeviceAuthorizationStatusENUM = std::string;
using SortDirectionENUM = std::string;

inline constexpr std::string_view kReceiptPrinter = "RECEIPT_PRINTER";
inline constexpr std::string_view kBarcodePrinter = "BARCODE_PRINTER";
inline constexpr std::string_view kRegularPrinter = "REGULAR_PRINTER";
inline constexpr std::string_view kCashDrawer = "CASH_DRAWER";
inline constexpr std::string_view kAvailable = "AVAILABLE";
inline constexpr std::string_view kUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kHealthOk = "OK";
inline constexpr std::string_view kAuthorizationPending = "authorization_pending";
inline constexpr std::string_view kSlowDown = "slow_down";

// ---------------------------------------------------------------------------------------------
// Schemas. Members in wire order; std::optional marks members that may be absent.

struct QuorvelTokenCreateSchema {
  std::string DeviceIdentifier;  // "deviceIdentifier"
  bool operator==(const QuorvelTokenCreateSchema&) const = default;
};

struct QuorvelPeripheralCreateSchema {
  std::string Identifier;                             // "identifier"
  std::optional<std::string> Name;                    // "name"
  std::optional<std::string> PeripheralUid;           // "peripheralUid"
  std::optional<QuorvelPeripheralStatusENUM> Status;  // "status"
  QuorvelPeripheralTypeENUM Type;                     // "type"
  bool operator==(const QuorvelPeripheralCreateSchema&) const = default;
};

struct QuorvelPeripheralUpdateSchema {
  std::optional<std::string> Name;                    // "name"
  std::optional<QuorvelPeripheralStatusENUM> Status;  // "status"
  QuorvelPeripheralTypeENUM Type;                     // "type"
  bool operator==(const QuorvelPeripheralUpdateSchema&) const = default;
};

// Body of PostQuorvels: a free JSON object. Each value is held as its encoded JSON text
// ("1", "\"a\"", "{}"); the box always sends it empty.
using PostQuorvelsJSONRequestBody = std::map<std::string, std::string>;

struct QuorvelAutoRegisterResponse {
  std::string ActivationCode;    // "activationCode"
  std::string DeviceIdentifier;  // "deviceIdentifier"
  std::string QuorvelUid;        // "quorvelUid"
  bool operator==(const QuorvelAutoRegisterResponse&) const = default;
};

struct QuorvelTokenResponse {
  std::string ConnectionString;  // "connectionString"
  std::string QuorvelToken;      // "quorvelToken"
  std::string QuorvelUid;        // "quorvelUid"
  bool operator==(const QuorvelTokenResponse&) const = default;
};

struct DeviceAuthorizationErrorResponse {
  DeviceAuthorizationStatusENUM Error;  // "error"
  bool operator==(const DeviceAuthorizationErrorResponse&) const = default;
};

struct QuorvelPeripheralResponseSchema {
  std::optional<QuorvelPeripheralErrorENUM> Error;  // "error"
  std::string QuorvelPeripheralUid;                 // "quorvelPeripheralUid"
  std::string QuorvelUid;                           // "quorvelUid"
  std::string Identifier;                           // "identifier"
  std::string Name;                                 // "name"
  QuorvelPeripheralStatusENUM Status;               // "status"
  QuorvelPeripheralTypeENUM Type;                   // "type"
  bool operator==(const QuorvelPeripheralResponseSchema&) const = default;
};

struct Paging {
  std::int32_t PageNumber = 0;  // "pageNumber"
  std::int32_t PageSize = 0;    // "pageSize"
  std::int32_t TotalCount = 0;  // "totalCount"
  bool operator==(const Paging&) const = default;
};

struct QuorvelPeripheralListResponse {
  std::vector<QuorvelPeripheralResponseSchema> Items;  // "items"
  apispec::Paging Paging;                              // "paging"
  bool operator==(const QuorvelPeripheralListResponse&) const = default;
};

struct HealthStatusResponse {
  std::string BuildDate;        // "buildDate"
  std::string BuildNumber;      // "buildNumber"
  EnvironmentENUM Environment;  // "environment"
  std::string Message;          // "message"
  HealthStatusENUM Status;      // "status"
  std::string Version;          // "version"
  bool operator==(const HealthStatusResponse&) const = default;
};

// Query of the peripheral list; every member may be absent.
struct GetQuorvelsPeripheralsParams {
  std::optional<std::int32_t> PageNumber;                                       // "pageNumber"
  std::optional<std::int32_t> PageSize;                                         // "pageSize"
  std::optional<std::string> SortBy;                                            // "sortBy"
  std::optional<SortDirectionENUM> SortDirection;                               // "sortDirection"
  std::optional<std::vector<QuorvelPeripheralTypeENUM>> QuorvelPeripheralType;  // exploded
};

// JSON encoding: compact, members in schema order, absent optional members left out, present
// ones written even when empty. Invalid UTF-8 in a text becomes U+FFFD.
std::string EncodeQuorvelTokenCreateSchema(const QuorvelTokenCreateSchema& value);
std::string EncodeQuorvelPeripheralCreateSchema(const QuorvelPeripheralCreateSchema& value);
std::string EncodeQuorvelPeripheralUpdateSchema(const QuorvelPeripheralUpdateSchema& value);
std::string EncodeQuorvelAutoRegisterResponse(const QuorvelAutoRegisterResponse& value);
std::string EncodeQuorvelTokenResponse(const QuorvelTokenResponse& value);
std::string EncodeDeviceAuthorizationErrorResponse(const DeviceAuthorizationErrorResponse& value);
std::string EncodeQuorvelPeripheralResponseSchema(const QuorvelPeripheralResponseSchema& value);
std::string EncodeQuorvelPeripheralListResponse(const QuorvelPeripheralListResponse& value);
std::string EncodeHealthStatusResponse(const HealthStatusResponse& value);
// Fails when a value is not valid JSON text.
[[nodiscard]] Result<std::string> EncodePostQuorvelsJSONRequestBody(
    const PostQuorvelsJSONRequestBody& value);

// JSON decoding, the same for every schema and every caller:
// - members the schema does not name are ignored;
// - a member matches its key exactly or, failing that, regardless of ASCII letter case; when
//   several members match one key the last one in the document wins;
// - a missing or null member leaves its field empty (an optional one absent);
// - a member of the wrong JSON type fails, as do a fraction or a number outside the signed 32-bit
//   range for an integer;
// - the document "null" gives an empty record; an empty or malformed document fails;
// - invalid UTF-8 is replaced with U+FFFD before decoding, so one badly encoded name does not
//   fail a whole answer.
// Errors carry ErrorCode::Decode.
[[nodiscard]] Result<QuorvelTokenCreateSchema> DecodeQuorvelTokenCreateSchema(std::string_view);
[[nodiscard]] Result<QuorvelPeripheralCreateSchema> DecodeQuorvelPeripheralCreateSchema(
    std::string_view);
[[nodiscard]] Result<QuorvelPeripheralUpdateSchema> DecodeQuorvelPeripheralUpdateSchema(
    std::string_view);
[[nodiscard]] Result<QuorvelAutoRegisterResponse> DecodeQuorvelAutoRegisterResponse(
    std::string_view);
[[nodiscard]] Result<QuorvelTokenResponse> DecodeQuorvelTokenResponse(std::string_view);
[[nodiscard]] Result<DeviceAuthorizationErrorResponse> DecodeDeviceAuthorizationErrorResponse(
    std::string_view);
[[nodiscard]] Result<QuorvelPeripheralResponseSchema> DecodeQuorvelPeripheralResponseSchema(
    std::string_view);
[[nodiscard]] Result<QuorvelPeripheralListResponse> DecodeQuorvelPeripheralListResponse(
    std::string_view);
[[nodiscard]] Result<HealthStatusResponse> DecodeHealthStatusResponse(std::string_view);
// A free JSON object; values come back as their compact JSON text.
[[nodiscard]] Result<PostQuorvelsJSONRequestBody> DecodePostQuorvelsJSONRequestBody(
    std::string_view);

// ---------------------------------------------------------------------------------------------
// HTTP

// The request context. Callers in the daemon pass an empty one (no deadline); a deadline, when
// set, bounds the request on top of the sender's own bound.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> Deadline;

  static Context WithTimeout(std::chrono::steady_clock::duration timeout) {
    return Context{std::chrono::steady_clock::now() + timeout};
  }
};

// Header fields in the order they were added; names compare regardless of ASCII case.
class Headers {
 public:
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of that name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string Method;  // "GET", "POST", "PUT"
  std::string Url;     // absolute, already encoded
  Headers Header;
  std::optional<std::string> Body;  // absent: no body at all
};

// The answer of the last request of a redirect chain. The sender reads the body whole (up to its
// cap) before returning, so there is nothing to close.
struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK": the code and the reason phrase as the server sent it
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  Headers Header;
  std::string Body;
};

// Sends a prepared request and returns the answer; an HTTP status of any value is not an error.
// Implementations are safe for concurrent calls.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  [[nodiscard]] virtual Result<HttpResponse> Do(const Context& ctx,
                                                const HttpRequest& request) const = 0;
};

// Proxies for the libcurl sender. libcurl is never allowed to read proxy variables from the
// process environment (the configuration loader changes it while other threads run); the values
// are handed over from a copy instead.
struct ProxySettings {
  std::string HttpProxy;   // for http:// URLs; empty = direct
  std::string HttpsProxy;  // for https:// URLs; empty = direct
  std::string NoProxy;     // libcurl's no-proxy list: "host,.domain,10.0.0.0/8" or "*"

  // Reads "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY" from `environment`, each falling back to its
  // lower-case form when the upper-case one is missing or empty (the upper case wins when both
  // are set). A set "REQUEST_METHOD" (a CGI environment) makes "HTTP_PROXY" count as unset.
  static ProxySettings FromEnvironment(const std::map<std::string, std::string>& environment);

  bool operator==(const ProxySettings&) const = default;
};

// Where the libcurl sender looks up the trust anchors that verify a server. By default only the
// system's hashed CA directory: a certificate is read from it when a chain names its issuer, so
// the process never holds the whole bundle parsed. A box that must trust its own bundle or a
// private CA names it with OpenSSL's own variables, which the broker link's trust store honours
// as well: "SSL_CERT_FILE" (a PEM file of CAs, trusted besides the directory) and "SSL_CERT_DIR"
// (hashed directories instead of the system's, ':'-separated). Verification stays as strict
// either way; a named file that cannot be read fails every HTTPS request.
struct TrustSettings {
  std::string CaFile;  // empty: none besides the directory
  std::string CaDir;   // empty: the system's directory (libcurl's built-in one)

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
  ProxySettings Proxies;
  TrustSettings Trust = TrustSettings::Process();
  std::chrono::milliseconds RequestTimeout = kRequestTimeout;
  std::size_t MaxBodyBytes = kMaxBodyBytes;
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
  std::shared_ptr<HttpRequestDoer> Client;  // the sender
  std::vector<RequestEditorFn> RequestEditors;

  using Editors = std::vector<RequestEditorFn>;

  [[nodiscard]] Result<HttpResponse> PostQuorvelsWithBody(const Context& ctx,
                                                          std::string_view contentType,
                                                          std::string body,
                                                          const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> PostQuorvels(const Context& ctx,
                                                  const PostQuorvelsJSONRequestBody& body,
                                                  const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> PostQuorvelsTokenWithBody(const Context& ctx,
                                                               std::string_view quorvelUid,
                                                               std::string_view contentType,
                                                               std::string body,
                                                               const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> PostQuorvelsToken(const Context& ctx,
                                                       std::string_view quorvelUid,
                                                       const QuorvelTokenCreateSchema& body,
                                                       const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> GetQuorvelsPeripherals(
      const Context& ctx, std::string_view quorvelUid,
      const std::optional<GetQuorvelsPeripheralsParams>& params, const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> PostQuorvelsPeripheralsWithBody(
      const Context& ctx, std::string_view quorvelUid, std::string_view contentType,
      std::string body, const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> PostQuorvelsPeripherals(
      const Context& ctx, std::string_view quorvelUid, const QuorvelPeripheralCreateSchema& body,
      const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> PutQuorvelsPeripheralsDetailsWithBody(
      const Context& ctx, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
      std::string_view contentType, std::string body, const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> PutQuorvelsPeripheralsDetails(
      const Context& ctx, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
      const QuorvelPeripheralUpdateSchema& body, const Editors& editors = {}) const;
  [[nodiscard]] Result<HttpResponse> GetHealth(const Context& ctx,
                                               const Editors& editors = {}) const;

  // Runs RequestEditors, then the call's own editors, in order; the first failure ends the run.
  [[nodiscard]] Status applyEditors(const Context& ctx, HttpRequest& request,
                                    const Editors& editors) const;

 private:
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, Result<HttpRequest> request,
                                          const Editors& editors) const;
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
[[nodiscard]] Result<HttpRequest> NewPostQuorvelsRequestWithBody(std::string_view server,
                                                                 std::string_view contentType,
                                                                 std::string body);
[[nodiscard]] Result<HttpRequest> NewPostQuorvelsTokenRequest(std::string_view server,
                                                              std::string_view quorvelUid,
                                                              const QuorvelTokenCreateSchema& body);
[[nodiscard]] Result<HttpRequest> NewPostQuorvelsTokenRequestWithBody(std::string_view server,
                                                                      std::string_view quorvelUid,
                                                                      std::string_view contentType,
                                                                      std::string body);
// With no parameter record the URL is left without query; a record rebuilds the query (sorted by
// name, no "?" when empty).
[[nodiscard]] Result<HttpRequest> NewGetQuorvelsPeripheralsRequest(
    std::string_view server, std::string_view quorvelUid,
    const std::optional<GetQuorvelsPeripheralsParams>& params);
[[nodiscard]] Result<HttpRequest> NewPostQuorvelsPeripheralsRequest(
    std::string_view server, std::string_view quorvelUid,
    const QuorvelPeripheralCreateSchema& body);
[[nodiscard]] Result<HttpRequest> NewPostQuorvelsPeripheralsRequestWithBody(
    std::string_view server, std::string_view quorvelUid, std::string_view contentType,
    std::string body);
[[nodiscard]] Result<HttpRequest> NewPutQuorvelsPeripheralsDetailsRequest(
    std::string_view server, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    const QuorvelPeripheralUpdateSchema& body);
[[nodiscard]] Result<HttpRequest> NewPutQuorvelsPeripheralsDetailsRequestWithBody(
    std::string_view server, std::string_view quorvelUid, std::string_view quorvelPeripheralUid,
    std::string_view contentType, std::string body);
[[nodiscard]] Result<HttpRequest> NewGetHealthRequest(std::string_view server);

// ---------------------------------------------------------------------------------------------
// Parsed answers. JSONnnn is present only when status nnn came with a "Content-Type" containing
// "json"; every other answer holds Body and HTTPResponse only.

struct PostQuorvelsResponse {
  std::string Body;
  HttpResponse HTTPResponse;
  std::optional<QuorvelAutoRegisterResponse> JSON200;
  int StatusCode() const { return HTTPResponse.StatusCode; }
};

struct PostQuorvelsTokenResponse {
  std::string Body;
  HttpResponse HTTPResponse;
  std::optional<QuorvelTokenResponse> JSON200;
  std::optional<DeviceAuthorizationErrorResponse> JSON400;
  int StatusCode() const { return HTTPResponse.StatusCode; }
};

struct PutQuorvelsPeripheralsDetailsResponse {
  std::string Body;
  HttpResponse HTTPResponse;
  std::optional<QuorvelPeripheralResponseSchema> JSON200;
  int StatusCode() const { return HTTPResponse.StatusCode; }
};

struct GetHealthResponse {
  std::string Body;
  HttpResponse HTTPResponse;
  std::optional<HealthStatusResponse> JSON200;
  std::optional<HealthStatusResponse> JSON503;
  int StatusCode() const { return HTTPResponse.StatusCode; }
};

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

// A typed client for `baseUrl` with the bearer editor for `token`, talking through the shared
// libcurl pool with `proxies`. The peripheral registration uses it bare.
[[nodiscard]] Result<apispec::Client> NewTypedClient(std::string baseUrl, std::string token,
                                                     const apispec::ProxySettings& proxies = {});

// The Core API as the daemon uses it. Small and passed by value; copies share the same sender.
class Client {
 public:
  Client() = default;
  explicit Client(apispec::Client api) : api_(std::move(api)) {}

  // Returns the parsed answer whatever its status.
  [[nodiscard]] Result<apispec::GetHealthResponse> Health(const apispec::Context& ctx) const;
  // Posts "{}"; the box's identity is in JSON200.
  [[nodiscard]] Result<apispec::PostQuorvelsResponse> CreateQuorvel(
      const apispec::Context& ctx) const;
  // A 400 answer is not an error: JSON400 holds "authorization_pending" or "slow_down".
  [[nodiscard]] Result<apispec::PostQuorvelsTokenResponse> GetQuorvelTokenAndConnectionString(
      const apispec::Context& ctx, std::string_view quorvelUid, std::string_view identifier) const;
  // A status outside 200..299 fails with "got non-200 response code: %d"; the body is decoded
  // without looking at "Content-Type".
  [[nodiscard]] Result<apispec::QuorvelPeripheralListResponse> ListPeripherals(
      const apispec::Context& ctx, std::string_view quorvelUid,
      const std::optional<apispec::GetQuorvelsPeripheralsParams>& params) const;
  // Returns the parsed answer whatever its status.
  [[nodiscard]] Result<apispec::PutQuorvelsPeripheralsDetailsResponse> UpdatePeripheral(
      const apispec::Context& ctx, std::string_view quorvelUid, std::string_view peripheralUid,
      const apispec::QuorvelPeripheralUpdateSchema& request) const;

  const apispec::Client& Api() const { return api_; }

 private:
  apispec::Client api_;
};

// Builds the facade: the typed client for `baseUrl` with the bearer editor for `token`. Neither is
// validated; a base URL that does not parse makes every later call fail in its request builder.
[[nodiscard]] Result<Client> NewClient(std::string baseUrl, std::string token,
                                       const apispec::ProxySettings& proxies = {});

}  // namespace quorvel::api
