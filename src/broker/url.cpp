#include "broker/url.hpp"

#include <amqp.h>

#include <vector>

#include "broker/broker.hpp"

namespace quorvel::broker {

std::string RedactUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "***";
  const auto restStart = scheme + 3;
  const auto restEnd = url.find_first_of("?#", restStart);
  const std::string rest =
      url.substr(restStart, restEnd == std::string::npos ? std::string::npos : restEnd - restStart);
  // The last '@' ends the credentials, also when an unencoded '@' or '/' sits in the password.
  const auto at = rest.rfind('@');
  if (at == std::string::npos) return url;
  const auto colon = rest.find(':');
  if (colon == std::string::npos || colon > at) return url;
  std::string redacted =
      url.substr(0, restStart) + rest.substr(0, colon + 1) + "***" + rest.substr(at);
  if (restEnd != std::string::npos) redacted += url.substr(restEnd);
  return redacted;
}

namespace detail {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Result<Target> ParseUrl(const std::string& url) {
  const auto query = url.find('?');
  std::string base = url.substr(0, query);
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');

  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
    return Fail("invalid broker URL " + RedactUrl(url), ErrorCode::InvalidArgument);
  }
  Target target;
  target.tls = info.ssl != 0;
  target.host = info.host;
  target.port = info.port;
  target.user = info.user;
  target.password = info.password;
  target.vhost = info.vhost;
  // "amqp://host/" names no vhost; the broker's default one is meant.
  if (target.vhost.empty()) target.vhost = "/";

  if (query != std::string::npos) {
    std::string params = url.substr(query + 1);
    std::size_t start = 0;
    while (start <= params.size()) {
      auto end = params.find('&', start);
      if (end == std::string::npos) end = params.size();
      const std::string pair = params.substr(start, end - start);
      const auto eq = pair.find('=');
      const std::string key = percentDecode(pair.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
      if (key == "cacertfile") target.caCertFile = value;
      start = end + 1;
    }
  }
  return target;
}

}  // namespace detail
}  // namespace quorvel::broker
