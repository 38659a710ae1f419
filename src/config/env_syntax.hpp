#pragma once
// Line-level syntax of the environment files, shared by the reader and the writer (which
// checks that every line it writes reads back as meant).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "config/config.hpp"

namespace quorvel::config::syntax {

// Longest line a file may hold, line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 65535;

// Empty or only Unicode white space.
bool isBlank(std::string_view text);

// Blank lines and lines whose first non-blank character is "#".
bool isIgnoredLine(std::string_view line);

// One line that is not ignored (carriage return already dropped) to its key and value.
// `earlier` holds what the earlier lines of the same file set, for `$NAME`.
[[nodiscard]] Result<std::pair<std::string, std::string>> parseLine(std::string_view line,
                                                                    const Environment& earlier);

}  // namespace quorvel::config::syntax
