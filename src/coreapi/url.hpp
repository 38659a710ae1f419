#pragma once
// URL text handling for the request builders: RFC 3986 parsing and reference resolution, and the
// percent-encodings of path segments and form queries. Internal to the module.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quorvel::apispec::url {

struct Url {
  std::string scheme;                    // without ":"
  std::optional<std::string> authority;  // without "//"
  std::string path;                      // percent-encoded
  std::optional<std::string> query;      // without "?"
  std::optional<std::string> fragment;   // without "#"

  std::string String() const;
};

// Parses a URL or a relative reference. Fails on control characters, bad percent escapes, a
// malformed scheme, host or port.
[[nodiscard]] Result<Url> parse(std::string_view text);

// Resolves the relative path reference `ref` (no scheme, authority, query or fragment) against
// `base` (RFC 3986 section 5.2); the result has no query or fragment.
Url resolvePath(const Url& base, std::string_view ref);

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path);

// One path segment: unreserved characters and "$&+:=@" stay, every other byte is %XX; the
// segments "." and ".." become "%2E" and "%2E%2E".
std::string escapePathSegment(std::string_view value);

// One name or value of a form query: unreserved characters stay, space is "+", every other byte
// is %XX.
std::string queryEscape(std::string_view value);

// The inverse of queryEscape; fails on a bad escape.
[[nodiscard]] Result<std::string> queryUnescape(std::string_view value);

// Pairs by name in ascending byte order, the values of one name in the order given, joined with
// "&".
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

// Parses "a=1&b=2" into pairs (a missing "=" gives an empty value).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> parseQuery(
    std::string_view query);

}  // namespace quorvel::apispec::url
