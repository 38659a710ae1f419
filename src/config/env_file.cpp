// Reader of environment-style files: KEY=value lines with comments, quotes, "export" and
// "$NAME" expansion.

#include <algorithm>

#include "common/files.hpp"
#include "config/config.hpp"
#include "config/env_syntax.hpp"

namespace quorvel::config {
namespace {

// ".env" and "quorvel.conf" hold a few short lines; a file this big is no configuration.
constexpr std::size_t kMaxEnvFileBytes = 1u << 20;

}  // namespace

namespace syntax {
namespace {

// Length of the Unicode white-space character that starts `s`, or 0.
std::size_t spaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (s.size() < 3) return 0;
      if (b(1) == 0x80) {
        return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3
                                                                                              : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s))
    s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (spaceLength(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// White space as regular expressions know it (\s).
bool isReSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trimReSpace(std::string_view s) {
  while (!s.empty() && isReSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isReSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}

// Cuts the line at every "#" and keeps the first piece and the pieces of quoted stretches. A
// piece with exactly one double or exactly one single quote opens a stretch, the next such
// piece closes it.
std::string dropComment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string kept;
  bool anyKept = false;
  bool quoteOpen = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t hash = line.find('#', start);
    const std::string_view piece =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool keep = false;
    const auto count = [&](char q) { return std::count(piece.begin(), piece.end(), q); };
    if (count('"') == 1 || count('\'') == 1) {
      if (quoteOpen) {
        quoteOpen = false;
        keep = true;
      } else {
        quoteOpen = true;
      }
    }
    if (!anyKept || quoteOpen) keep = true;
    if (keep) {
      if (anyKept) kept += '#';
      kept += piece;
      anyKept = true;
    }
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return kept;
}

// "export KEY " -> "KEY".
std::string_view parseKey(std::string_view key) {
  key = trimReSpace(key);
  constexpr std::string_view kExport = "export";
  if (key.substr(0, kExport.size()) == kExport && key.size() > kExport.size() &&
      isReSpace(key[kExport.size()])) {
    key = trimReSpace(key.substr(kExport.size()));
  }
  return key;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "$NAME", "${NAME}" from earlier lines; "\$NAME" stays "$NAME". After the "$" come an
// optional "(", an optional "{", the name and an optional "}", all part of what is replaced.
std::string expandVariables(std::string_view v, const Environment& earlier) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    if (!escaped && v[i] != '$') {
      out += v[i];
      continue;
    }
    std::size_t j = i + (escaped ? 2 : 1);
    if (j < v.size() && v[j] == '(') ++j;
    if (j < v.size() && v[j] == '{') ++j;
    const std::size_t nameStart = j;
    while (j < v.size() && isNameChar(v[j]))
      ++j;
    const std::string name(v.substr(nameStart, j - nameStart));
    if (j < v.size() && v[j] == '}') ++j;
    const std::string_view match = v.substr(i, j - i);
    if (escaped) {
      out += match.substr(1);
    } else if (!name.empty()) {
      const auto found = earlier.find(name);
      if (found != earlier.end()) out += found->second;
    } else {
      out += match;
    }
    i = j - 1;
  }
  return out;
}

// Inside double quotes: \n and \r first, then a backslash goes from before any character but
// "$".
std::string unescapeDoubleQuoted(std::string_view v) {
  std::string lines;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char c = v[i + 1];
      if (c == 'n') {
        lines += '\n';
      } else if (c == 'r') {
        lines += '\r';
      } else {
        lines += v[i];
        lines += c;
      }
      ++i;
    } else {
      lines += v[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\\' && i + 1 < lines.size() && lines[i + 1] != '$') ++i;
    out += lines[i];
  }
  return out;
}

std::string parseValue(std::string_view raw, const Environment& earlier) {
  std::string_view value = trimSpaces(raw);
  if (value.size() < 2) return std::string(value);
  const bool single = value.front() == '\'' && value.back() == '\'';
  const bool dbl = value.front() == '"' && value.back() == '"';
  if (single || dbl) value = value.substr(1, value.size() - 2);
  if (single) return std::string(value);
  if (dbl) return expandVariables(unescapeDoubleQuoted(value), earlier);
  return expandVariables(value, earlier);
}

}  // namespace

bool isBlank(std::string_view text) {
  return trimUnicodeSpace(text).empty();
}

bool isIgnoredLine(std::string_view line) {
  const std::string_view trimmed = trimUnicodeSpace(line);
  return trimmed.empty() || trimmed.front() == '#';
}

Result<std::pair<std::string, std::string>> parseLine(std::string_view fullLine,
                                                      const Environment& earlier) {
  const std::string line = dropComment(fullLine);
  const std::size_t equals = line.find('=');
  const std::size_t colon = line.find(':');
  std::size_t separator = equals;
  if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) {
    separator = colon;
  }
  if (separator == std::string::npos) {
    return Fail("Can't separate key from value", ErrorCode::InvalidArgument);
  }
  const std::string_view text(line);
  return std::pair{std::string(parseKey(text.substr(0, separator))),
                   parseValue(text.substr(separator + 1), earlier)};
}

}  // namespace syntax

Result<Environment> ParseEnvText(std::string_view text) {
  // Editors on other systems put a byte-order mark in front; it is not part of the first key.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Lines end at a line feed; a carriage return before it is dropped; a last line without line
  // feed counts when it is not empty. Every line is checked before any is applied.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > syntax::kMaxLineBytes) {
      return Fail("line " + std::to_string(lines.size() + 1) + ": 64 KiB or longer", ErrorCode::Io);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  Environment values;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (syntax::isIgnoredLine(lines[i])) continue;
    auto parsed = syntax::parseLine(lines[i], values);
    if (!parsed) return Fail(parsed.error().Context("line " + std::to_string(i + 1)));
    values[parsed->first] = std::move(parsed->second);
  }
  return values;
}

Result<Environment> ReadEnvFile(const std::filesystem::path& path) {
  QUORVEL_TRY_ASSIGN(const std::string text, ReadFile(path, kMaxEnvFileBytes));
  auto values = ParseEnvText(text);
  if (!values) return Fail(values.error().Context("read " + path.string()));
  return values;
}

}  // namespace quorvel::config
