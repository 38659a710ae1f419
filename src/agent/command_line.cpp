/*
 * Walks the arguments from left to right until the first one that is not an option, a request for
 * help or an error. A later -v overrides an earlier one, so "-v -v=false" ends with verbose off.
 * Nothing is printed here: the text goes back in the result, and a set exitStatus tells the caller
 * to end.
 */
#include "agent/command_line.hpp"

#include <array>
#include <string_view>

#include <fmt/printf.h>

namespace quorvel::agent {
namespace {

std::string usage(std::string_view program) {
  return fmt::sprintf("Usage of %s:\n  -v\toutput log to stdout\n", program);
}

// The values strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// A double-quoted text with Go's escapes, for error messages.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Where char is signed, a byte from 0x80 up would be negative and pass the test for
        // control characters; as unsigned it is copied unchanged, so UTF-8 text stays whole.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::sprintf("\\x%02x", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  const std::string_view program = argc > 0 ? argv[0] : "quorvel";
  const auto fail = [&](const std::string& error) {
    parsed.exitStatus = 2;
    parsed.message = error + "\n" + usage(program);
    return parsed;
  };

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" ends the options like a plain word, and the length test comes first so that
    // arg[1] can be read below.
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(hyphens);
    // Refuses "---v", "-=x" and "--=x". Past this point the name has a first character that is not
    // '=', so the search for '=' can start at index 1.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::sprintf("bad flag syntax: %s", arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-v=a=b" has the value "a=b". "-v=" has an empty value, not a
    // missing one, and is refused as a boolean.
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != "v") {
      // A value does not matter for help: "-h=false" still gives the usage text and status 0.
      if (name == "h" || name == "help") {
        parsed.exitStatus = 0;
        parsed.message = usage(program);
        return parsed;
      }
      return fail(fmt::sprintf("flag provided but not defined: -%s", name));
    }
    // The next argument is not taken as the value: in "-v false", verbose is set and "false" ends
    // the options.
    if (!value) {
      parsed.options.verbose = true;
    } else if (const auto flag = parseBool(*value)) {
      parsed.options.verbose = *flag;
    } else {
      return fail(
          fmt::sprintf("invalid boolean value %s for -%s: parse error", quote(*value), name));
    }
  }
  return parsed;
}

}  // namespace quorvel::agent
