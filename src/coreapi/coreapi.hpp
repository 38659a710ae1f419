#pragma once
// The Vemo Core API as the daemon uses it: the facade (`quorvel::api::Client`, one call per
// purpose) and the records it takes and gives (`quorvel::apispec`: the schemas, the parsed
// answers, the request context, the proxy settings). The typed REST layer under it (request
// builders, the generated-style client, the answer parsers, the libcurl sender) is the module's
// own: coreapi/rest.hpp; the schemas' JSON form is in coreapi/wire.hpp.
//
// Nothing here throws; every fallible operation returns Result/Status.

#include <chrono>
#include <cstdint>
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

// ---------------------------------------------------------------------------------------------
// HTTP

// The request context. Callers in the daemon pass an empty one (no deadline); a deadline, when
// set, bounds the request on top of the sender's own bound.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;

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

// The answer of the last request of a redirect chain. The sender reads the body whole (up to its
// cap) before returning, so there is nothing to close.
struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK": the code and the reason phrase as the server sent it
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  Headers Header;
  std::string Body;
};

// Proxies for the libcurl sender. libcurl is never allowed to read proxy variables from the
// process environment (the configuration loader changes it while other threads run); the values
// are handed over from a copy instead.
struct ProxySettings {
  std::string httpProxy;   // for http:// URLs; empty = direct
  std::string httpsProxy;  // for https:// URLs; empty = direct
  std::string noProxy;     // libcurl's no-proxy list: "host,.domain,10.0.0.0/8" or "*"

  // Reads "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY" from `environment`, each falling back to its
  // lower-case form when the upper-case one is missing or empty (the upper case wins when both
  // are set). A set "REQUEST_METHOD" (a CGI environment) makes "HTTP_PROXY" count as unset.
  static ProxySettings FromEnvironment(const std::map<std::string, std::string>& environment);

  bool operator==(const ProxySettings&) const = default;
};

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

// The typed client (coreapi/rest.hpp).
struct Client;

}  // namespace quorvel::apispec

namespace quorvel::api {

// The Core API as the daemon uses it. Small and passed by value; copies share the same typed
// client and sender. Every call of a client made by default fails: it has no back end.
class Client {
 public:
  Client() = default;
  // Over a typed client, e.g. one with a sender of a test's own.
  explicit Client(apispec::Client api);

  // Returns the parsed answer whatever its status.
  [[nodiscard]] Result<apispec::GetHealthResponse> Health(const apispec::Context& ctx) const;
  // Posts "{}"; the box's identity is in JSON200.
  [[nodiscard]] Result<apispec::PostQuorvelsResponse> CreateQuorvel(
      const apispec::Context& ctx) const;
  // A 400 answer is not an error: JSON400 holds "authorization_pending" or "slow_down".
  [[nodiscard]] Result<apispec::PostQuorvelsTokenResponse> GetQuorvelTokenAndConnectionString(
      const apispec::Context& ctx, std::string_view quorvelUid, std::string_view identifier) const;
  // Creates a peripheral of the box. A status outside 200..299 fails with "got non-2xx response
  // code: %d" (ErrorCode::NotFound for 404, else Transport); the body of an accepted answer is
  // decoded without looking at "Content-Type".
  [[nodiscard]] Result<apispec::QuorvelPeripheralResponseSchema> RegisterPeripheral(
      const apispec::Context& ctx, std::string_view quorvelUid,
      const apispec::QuorvelPeripheralCreateSchema& request) const;
  // A status outside 200..299 fails with "got non-200 response code: %d"; the body is decoded
  // without looking at "Content-Type".
  [[nodiscard]] Result<apispec::QuorvelPeripheralListResponse> ListPeripherals(
      const apispec::Context& ctx, std::string_view quorvelUid,
      const std::optional<apispec::GetQuorvelsPeripheralsParams>& params) const;
  // Returns the parsed answer whatever its status.
  [[nodiscard]] Result<apispec::PutQuorvelsPeripheralsDetailsResponse> UpdatePeripheral(
      const apispec::Context& ctx, std::string_view quorvelUid, std::string_view peripheralUid,
      const apispec::QuorvelPeripheralUpdateSchema& request) const;

 private:
  [[nodiscard]] Result<const apispec::Client*> typed() const;

  std::shared_ptr<const apispec::Client> api_;
};

// What an answer outside 200..299 means to a caller that accepts only a 2xx one: "got non-2xx
// response code: <code>", ErrorCode::NotFound for 404 (the back end does not know the box or the
// peripheral: callers may act on that), else Transport.
Error NotAccepted(int statusCode);

// Builds the facade: a typed client for `baseUrl` whose requests carry "Authorization: Bearer
// <token>", talking through the shared libcurl pool with `proxies`. Neither is validated; a base
// URL that does not parse makes every later call fail in its request builder.
[[nodiscard]] Result<Client> NewClient(std::string baseUrl, std::string token,
                                       const apispec::ProxySettings& proxies = {});

}  // namespace quorvel::api
