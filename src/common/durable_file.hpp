#pragma once
// Replacing a small file so that a crash or a power cut at any moment leaves either the old
// content or the new one, never a mix: write a temporary file beside it, flush it to disk,
// rename it over the old file, flush the directory.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// Replaces `target` with `content` (mode 0600). On failure the temporary file is removed and
// `target` is untouched. Temporary files are ".<name>.<pid>.XXXXXX"; those of killed writers
// are removed by the next write of the same file. Writes of the process go one at a time.
[[nodiscard]] Status ReplaceFile(const std::filesystem::path& target, std::string_view content);

}  // namespace quorvel
