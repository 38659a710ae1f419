/*
 * Splits URLs into parts and puts them together again, places an operation path below a base URL,
 * and encodes and decodes path segments and queries. parse cuts off scheme, fragment, query and
 * authority in that order, and what is left is the path; Url::String joins the parts again.
 * resolvePath takes its reference as finished path text, so a parameter has to go through
 * escapePathSegment before it is put into one. The functions share no state, and those that can
 * fail report ErrorCode::InvalidArgument.
 */
#include "coreapi/url.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"

namespace quorvel::apispec::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Expects a digit that isHex has accepted; any other character gives a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Takes an unsigned byte because a negative char would index outside the table. 0xE9 gives the
// digits 14 and 9, so "%E9".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

Error parseError(std::string_view text, std::string_view why) {
  return Error(fmt::format("parse \"{}\": {}", text, why), ErrorCode::InvalidArgument);
}

// Every "%" must start a two-digit hexadecimal escape.
bool escapesValid(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // Both digits must lie inside the text: for "%4" the index 0 + 2 equals the size, so it is
    // refused.
    if (i + 2 >= part.size()) return false;
    if (!isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Percent-encodes the bytes a path may not hold as they are (space, non-ASCII, quotes, ...),
// keeping existing escapes.
std::string escapeInvalidPathBytes(std::string_view path) {
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // "%" passes because parse has already checked the escapes; encoding it would turn "%20" into
    // "%2520". "?" and "#" were cut off before, so they do not occur here.
    if (isUnreserved(ch) || isSubDelim(ch) || ch == ':' || ch == '@' || ch == '/' || ch == '%') {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    // The brackets at both ends are certain here, so the size is at least 2 and the subtraction
    // cannot wrap.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isHex(c) && c != ':' && c != '.' && !isAlpha(c) && c != '%' && c != '-' && c != '_') {
        return false;
      }
    }
    return true;
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return isUnreserved(c) || isSubDelim(c) || c == '%'; });
}

Status validateAuthority(std::string_view text, std::string_view authority) {
  std::string_view hostPort = authority;
  // The host starts after the last "@"; what stands before it is user information.
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) {
    hostPort = hostPort.substr(at + 1);
  }
  std::string_view host = hostPort;
  std::string_view port;
  // A bracketed IPv6 address holds colons of its own, so the port is looked for only after "]".
  // "[::1]:8080" gives the host "[::1]" and the port "8080".
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) {
      return Fail(parseError(text, "missing ']' in host"));
    }
    host = hostPort.substr(0, close + 1);
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(parseError(text, "invalid port after host"));
      port = rest.substr(1);
    }
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // Also true for an empty port, so "host:" is accepted.
  if (!std::all_of(port.begin(), port.end(), isDigit)) {
    return Fail(parseError(text, fmt::format("invalid port \":{}\" after host", port)));
  }
  if (!validHost(host) || !escapesValid(host)) {
    return Fail(parseError(text, fmt::format("invalid character in host name \"{}\"", host)));
  }
  return {};
}

}  // namespace

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (authority) {
    out += "//" + *authority;
  } else if (path.starts_with("//")) {
    out += "/.";  // else the path's first segment would read back as a host
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Fail(parseError(text, "invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;

  // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  auto colon = rest.find(':');
  auto firstDelim = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && colon < firstDelim) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return Fail(parseError(text, "missing protocol scheme"));
    bool valid = isAlpha(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
                   return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
                 });
    if (!valid) return Fail(parseError(text, "first path segment in URL cannot contain colon"));
    u.scheme = AsciiLower(scheme);
    rest.remove_prefix(colon + 1);
  }

  // Cut before the query, since a fragment may contain "?": "a?b#c?d" has the query "b" and the
  // fragment "c?d".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    u.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Query and fragment are gone by now, so only "/" can end the authority; without one it takes
    // the whole rest and the path is empty.
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    QUORVEL_TRY(validateAuthority(text, authority));
    u.authority = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!escapesValid(rest) || (u.query && !escapesValid(*u.query))) {
    return Fail(parseError(text, "invalid URL escape"));
  }
  // Must follow the escape check above, because this step keeps each "%" as it finds it.
  u.path = escapeInvalidPathBytes(rest);
  return u;
}

// Moves the path from `input` to `output` one segment at a time. For "/a/b/../c" the output grows
// to "/a/b", "/.." takes it back to "/a", and "/c" makes it "/a/c".
std::string removeDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      // Removes only "/.", so the slash that starts the next segment stays.
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string("/") : input.substr(3);
      // Drops the last segment written together with its slash. With nothing written yet there is
      // nothing to drop, so surplus ".." stops at the root.
      auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search starts behind a leading slash, so each round moves at least one character and
      // the loop ends.
      auto next = input.find('/', input.front() == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

// Takes over scheme and authority only; the base's query and fragment are dropped.
Url resolvePath(const Url& base, std::string_view ref) {
  Url out;
  out.scheme = base.scheme;
  out.authority = base.authority;
  std::string merged;
  if (base.authority && base.path.empty()) {
    merged = "/" + std::string(ref);
  } else {
    auto slash = base.path.rfind('/');
    // Keeps the base path up to its last slash. "/api/" with "health" gives "/api/health", but
    // "/api" would give "/health", so a base needs its trailing slash to keep its last segment.
    merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
             std::string(ref);
  }
  out.path = removeDotSegments(merged);
  // A base without host still gives a rooted path.
  if (!out.path.starts_with("/")) out.path.insert(0, "/");
  return out;
}

// Escapes "/" and "%" as well, so a value stays one segment and reads back unchanged: "a/b"
// becomes "a%2Fb". Text that is already escaped gets escaped again.
std::string escapePathSegment(std::string_view value) {
  // Left as they are, these would be resolved away as dot segments.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  for (char ch : value) {
    if (isUnreserved(ch) || std::string_view("$&+:=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendEscaped(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

// A space becomes "+", so a real plus sign has to become "%2B"; queryUnescape reverses both.
std::string queryEscape(std::string_view value) {
  std::string out;
  for (char ch : value) {
    if (isUnreserved(ch)) {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      appendEscaped(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

Result<std::string> queryUnescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= value.size() || !isHex(value[i + 1]) || !isHex(value[i + 2])) {
        return Fail(fmt::format("invalid URL escape \"{}\"", value.substr(i, 3)),
                    ErrorCode::InvalidArgument);
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is raw bytes and need not be valid
      // UTF-8.
      out += static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The map sorts by name, while values of one name keep their given order: b=1, a=2, b=0 becomes
  // "a=2&b=1&b=0".
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : pairs)
    byName[name].push_back(value);
  std::string out;
  for (const auto& [name, values] : byName) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += queryEscape(name) + "=" + queryEscape(value);
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", are skipped.
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      return Fail("invalid semicolon separator in query", ErrorCode::InvalidArgument);
    }
    auto eq = part.find('=');
    // Splitting comes before unescaping, so an escaped "&" or "=" stays data. Only the first "="
    // separates: "a=b=c" has the value "b=c", and "a" alone has an empty one.
    QUORVEL_TRY_ASSIGN(auto name, queryUnescape(part.substr(0, eq)));
    QUORVEL_TRY_ASSIGN(auto value,
                       queryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1)));
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

}  // namespace quorvel::apispec::url
