#pragma once
// The ids an allow-list names. The file is free text (IsAllowed looks for an identity anywhere
// in it), so every "vvvv:pppp" of lower-case hex digits in it counts, in order, each once.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::discovery {

inline std::vector<std::string> AllowListIds(std::string_view text) {
  const auto hex = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  };
  std::vector<std::string> ids;
  for (std::size_t at = 0; at + 9 <= text.size(); ++at) {
    bool match = text[at + 4] == ':';
    for (std::size_t i = 0; match && i < 9; ++i) {
      if (i != 4 && !hex(text[at + i])) match = false;
    }
    if (!match) continue;
    std::string id(text.substr(at, 9));
    bool seen = false;
    for (const auto& known : ids)
      seen = seen || known == id;
    if (!seen) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace quorvel::discovery
