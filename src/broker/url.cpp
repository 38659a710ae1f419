#include "broker/amqp.hpp"

#include <amqp.h>

#include <vector>

namespace quorvel::broker {

std::string RedactUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "***";
  const auto userStart = scheme + 3;
  // The credentials end at the last '@': a password may hold '@', '/', '?', '#', '%' or ':'
  // unencoded, so no other character can be trusted to end it. An '@' in a query parameter
  // only hides more than needed.
  const auto at = url.rfind('@');
  if (at == std::string::npos || at < userStart) return url;
  // A user name has no ':'; everything after the first one is password.
  const auto colon = url.find(':', userStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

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

// Passwords with an unencoded '?' or '@' are common enough: where the reading is plain, take
// them as they are, so that no piece of a password ever passes for a host or a port.
Result<Target> ParseUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  const std::size_t authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  auto query = url.find('?');
  const auto lastAt = url.rfind('@');
  const auto slash = url.find('/', authority);
  if (query != std::string::npos && lastAt != std::string::npos && lastAt > query &&
      (slash == std::string::npos || slash > query)) {
    query = url.find('?', lastAt);  // that '?' sat in the credentials
  }
  std::string base = url.substr(0, query);
  // The user-info ends at its last '@'; an '@', '?' or '#' before it belongs to the password
  // (rabbitmq-c's parser stops at each of them).
  const auto userEnd = base.rfind('@');
  if (userEnd != std::string::npos && userEnd > authority) {
    std::string encoded = base.substr(0, authority);
    for (std::size_t i = authority; i < userEnd; ++i) {
      const char c = base[i];
      encoded += c == '@' ? "%40" : c == '?' ? "%3F" : c == '#' ? "%23" : std::string(1, c);
    }
    base = encoded + base.substr(userEnd);
  }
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

}  // namespace quorvel::broker
