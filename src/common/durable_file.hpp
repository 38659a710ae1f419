#pragma once
// Replacing a small file so that a crash or a power cut at any moment leaves either the old
// content or the new one, never a mix: write a temporary file beside it, flush it to disk,
// rename it over the old file, flush the directory.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// Replaces `file` with `content` (mode 0600). On failure the temporary file is removed and
// `file` is untouched. A symbolic link is written through to its target (boards keep state on
// another partition behind a link; a rename over the link itself would cut it). Temporary files
// are ".<name>.<pid>.XXXXXX" beside the target; those of killed writers are removed by the next
// write of the same file. Writes of the process go one at a time. Errors read
// "<what> <file>: <reason>" and name `file`, never the temporary file.
[[nodiscard]] Status ReplaceFile(const std::filesystem::path& file, std::string_view content);

}  // namespace quorvel
