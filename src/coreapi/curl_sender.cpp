// The libcurl sender: a process-wide pool of easy handles (each keeps its own kept-alive
// connections) sharing one DNS and TLS-session cache, and the redirect rules of the daemon.
//
// libcurl does not support sharing one connection cache between concurrent threads, hence a pool
// of handles rather than a shared connection cache. Redirects are followed here, not by libcurl,
// so that the method, the body and "Authorization" follow one rule and the whole chain counts
// against one bound.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/text.hpp"
#include "common/version.hpp"
#include "coreapi/rest.hpp"

namespace quorvel::apispec {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdleHandles = 8;
constexpr long kMaxIdleConnectionAge = 90;  // seconds, as idle connections are kept elsewhere

// One pool for the whole process; never destroyed, since threads may still send while the
// process exits.
class HandlePool {
 public:
  static HandlePool& Instance() {
    static HandlePool* pool = new HandlePool();
    return *pool;
  }

  CURL* Take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  // The handle keeps its connections across curl_easy_reset.
  void Give(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  CURLSH* Share() const { return share_; }

 private:
  HandlePool() {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HandlePool*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HandlePool*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  std::mutex mutex_;
  std::vector<CURL*> idle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct HandleLease {
  CURL* handle = HandlePool::Instance().Take();
  HandleLease() = default;
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() {
    if (handle != nullptr) HandlePool::Instance().Give(handle);
  }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port of an absolute URL; empty when it is not one.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  Origin origin;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
    return out;
  };
  origin.scheme = part(CURLUPART_SCHEME, 0);
  origin.host = part(CURLUPART_HOST, 0);
  origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin.host = AsciiLower(origin.host);
  return origin;
}

// "POST" -> "Post", as the error texts name the method.
std::string methodWord(const std::string& method) {
  if (method.empty()) return method;
  return method.front() + AsciiLower(std::string_view(method).substr(1));
}

Error transportError(const HttpRequest& request, std::string_view why,
                     ErrorCode code = ErrorCode::Transport) {
  return Error(fmt::format("{} \"{}\": {}", methodWord(request.Method), request.Url, why), code);
}

// A CR or LF would end the header line early and start another one; a NUL would cut the value
// short. Such a request (a token from a broken or hostile back end, say) is refused whole. The
// text names the field, never its value, which may be a credential.
Status checkHeaderFields(const HttpRequest& request) {
  constexpr std::string_view kBreaking("\r\n\0", 3);
  for (const auto& [name, value] : request.Header.All()) {
    std::string why;
    if (name.find_first_of(kBreaking) != std::string::npos) {
      why = "a header name holds a CR, LF or NUL character";
    } else if (value.find_first_of(kBreaking) != std::string::npos) {
      why = fmt::format("the value of header \"{}\" holds a CR, LF or NUL character", name);
    } else {
      continue;
    }
    return Fail(transportError(request, why + "; not sent", ErrorCode::InvalidArgument));
  }
  return {};
}

// libcurl's built-in CA directory when it is one on this system; empty otherwise.
const std::string& systemCaDir() {
  static const std::string dir = [] {
    std::string found;
    CURL* h = curl_easy_init();
    char* path = nullptr;
    if (h != nullptr && curl_easy_getinfo(h, CURLINFO_CAPATH, &path) == CURLE_OK &&
        path != nullptr) {
      std::error_code error;
      if (std::filesystem::is_directory(path, error)) found = path;
    }
    if (h != nullptr) curl_easy_cleanup(h);
    return found;
  }();
  return dir;
}

// The trust anchors for one transfer. libcurl's default is its built-in bundle file, which the
// TLS library parses whole into memory (about 140 CAs) for one handshake; a hashed directory is
// read one certificate at a time, as a chain asks for it. Without any directory the built-in
// defaults stay.
void applyTrust(CURL* h, const TrustSettings& trust) {
  const std::string& dir = trust.caDir.empty() ? systemCaDir() : trust.caDir;
  if (!dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.caFile.empty() ? nullptr : trust.caFile.c_str());
  } else if (!trust.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.caFile.c_str());
  }
}

// What one transfer gathers from libcurl's callbacks.
struct Transfer {
  std::size_t maxBody = 0;
  bool bodyTooLarge = false;
  HttpResponse response;

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (t->response.Body.size() + n > t->maxBody) {
      t->bodyTooLarge = true;
      return 0;  // makes libcurl fail the transfer
    }
    t->response.Body.append(data, n);
    return n;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (an interim 1xx one came first): start over.
      t->response.Header = Headers();
      auto space = line.find(' ');
      t->response.Proto = std::string(line.substr(0, space));
      std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
      while (!rest.empty() && rest.back() == ' ')
        rest.remove_suffix(1);
      t->response.Status = std::string(rest);
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    t->response.Header.Add(line.substr(0, colon), value);
    return n;
  }
};

class CurlSender final : public HttpRequestDoer {
 public:
  explicit CurlSender(SenderOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const override {
    auto deadline = Clock::now() + options_.requestTimeout;
    bool contextBinds = false;
    if (ctx.deadline && *ctx.deadline < deadline) {
      deadline = *ctx.deadline;
      contextBinds = true;
    }
    QUORVEL_TRY(checkHeaderFields(request));
    const Origin first = originOf(request.Url);
    HttpRequest hop = request;
    for (int requests = 1;; ++requests) {
      std::string location;
      QUORVEL_TRY_ASSIGN(auto response, perform(hop, deadline, contextBinds, location));
      int code = response.StatusCode;
      bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      if (!redirect || location.empty()) return response;
      if (requests >= kMaxRequestsPerChain) {
        return Fail(
            transportError(hop, fmt::format("stopped after {} redirects", kMaxRequestsPerChain)));
      }
      hop = nextHop(request, hop, code, location, first);
    }
  }

 private:
  // The request that follows a redirect answer with `code` to `location`.
  static HttpRequest nextHop(const HttpRequest& original, const HttpRequest& previous, int code,
                             std::string location, const Origin& first) {
    HttpRequest next = previous;
    next.Url = std::move(location);
    // 307 and 308 repeat the request as it was; 301, 302 and 303 fetch the new place with GET.
    const bool repeat = code == 307 || code == 308;
    if (!repeat && previous.Method != "GET" && previous.Method != "HEAD") next.Method = "GET";
    if (!repeat && next.Body) {
      next.Body.reset();
      next.Header.Del("Content-Type");
    }
    // Credentials go to the first request's origin only.
    next.Header.Del("Authorization");
    if (originOf(next.Url) == first && original.Header.Has("Authorization")) {
      for (const auto& value : original.Header.Values("Authorization")) {
        next.Header.Add("Authorization", value);
      }
    }
    return next;
  }

  std::string proxyFor(const std::string& requestUrl) const {
    Origin origin = originOf(requestUrl);
    if (origin.scheme == "https") return options_.proxies.httpsProxy;
    if (origin.scheme == "http") return options_.proxies.httpProxy;
    return {};
  }

  Result<HttpResponse> perform(const HttpRequest& request, Clock::time_point deadline,
                               bool contextBinds, std::string& location) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Fail(transportError(
          request, contextBinds ? "context deadline exceeded" : "request time-out reached",
          ErrorCode::Timeout));
    }
    // libcurl would guess a scheme and host for a relative URL; the daemon never wants that.
    if (Origin origin = originOf(request.Url); origin.scheme.empty() || origin.host.empty()) {
      return Fail(transportError(request, "unsupported URL: no scheme or host"));
    }
    HandleLease lease;
    CURL* h = lease.handle;
    if (h == nullptr) return Fail(transportError(request, "cannot create a libcurl handle"));

    Transfer transfer;
    transfer.maxBody = options_.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string proxy = proxyFor(request.Url);

    curl_easy_setopt(h, CURLOPT_SHARE, HandlePool::Instance().Share());
    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(kConnectTimeout, left).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveInterval.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleConnectionAge);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    applyTrust(h, options_.trust);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Both set, even empty, so libcurl never reads proxy variables from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, options_.proxies.noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    if (request.Method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.Method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
      }
      // A POST, PUT or PATCH without body still says "Content-Length: 0".
      if (request.Body || request.Method == "POST" || request.Method == "PUT" ||
          request.Method == "PATCH") {
        const char* data = request.Body ? request.Body->data() : "";
        std::size_t size = request.Body ? request.Body->size() : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
      }
    }

    Slist headers;
    auto append = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown != nullptr) {
        (void)headers.release();
        headers.reset(grown);
      }
    };
    for (const auto& [name, value] : request.Header.All()) {
      // "Name;" is libcurl's way to send a field with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip, and no form content type libcurl would add itself.
    append("Expect:");
    if (!request.Header.Has("Content-Type")) append("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
      if (transfer.bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        return Fail(transportError(
            request, fmt::format("answer body larger than {} bytes", options_.maxBodyBytes)));
      }
      std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
      if (result == CURLE_OPERATION_TIMEDOUT) {
        if (contextBinds) why = "context deadline exceeded (" + why + ")";
        return Fail(transportError(request, why, ErrorCode::Timeout));
      }
      return Fail(transportError(request, why));
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    transfer.response.StatusCode = static_cast<int>(code);
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      location = redirect;
    }
    return std::move(transfer.response);
  }

  SenderOptions options_;
};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ProxySettings ProxySettings::FromEnvironment(const std::map<std::string, std::string>& env) {
  auto lookup = [&](const std::string& upper, const std::string& lower) -> std::string {
    for (const auto& name : {upper, lower}) {
      auto it = env.find(name);
      if (it != env.end() && !it->second.empty()) return it->second;
    }
    return {};
  };
  ProxySettings settings;
  settings.httpProxy = lookup("HTTP_PROXY", "http_proxy");
  settings.httpsProxy = lookup("HTTPS_PROXY", "https_proxy");
  settings.noProxy = lookup("NO_PROXY", "no_proxy");
  // In a CGI environment "HTTP_PROXY" may come from a request's "Proxy:" header.
  if (auto it = env.find("REQUEST_METHOD"); it != env.end() && !it->second.empty()) {
    settings.httpProxy.clear();
  }
  return settings;
}

TrustSettings TrustSettings::FromEnvironment(const std::map<std::string, std::string>& env) {
  auto value = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  return TrustSettings{value("SSL_CERT_FILE"), value("SSL_CERT_DIR")};
}

const TrustSettings& TrustSettings::Process() {
  static const TrustSettings settings = [] {
    std::map<std::string, std::string> env;
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (const char* value = std::getenv(name); value != nullptr) env[name] = value;
    }
    return FromEnvironment(env);
  }();
  return settings;
}

std::shared_ptr<HttpRequestDoer> NewCurlSender(SenderOptions options) {
  GlobalInit();
  return std::make_shared<CurlSender>(std::move(options));
}

}  // namespace quorvel::apispec
