#pragma once
// Replacing a small file so that a crash or a power cut at any moment leaves either the old
// content or the new one, never a mix: write a temporary file beside it, flush it to disk,
// rename it over the old file, flush the directory.

#include <sys/types.h>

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

// Who may use a replaced file: its mode, owner and group (-1: the writer's). For a file that a
// tool run as root writes for the agent to read: the new file has its access before the rename,
// so no reader ever meets it root-only.
struct FileAccess {
  mode_t mode = 0600;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
};
[[nodiscard]] Status ReplaceFile(const std::filesystem::path& file, std::string_view content,
                                 const FileAccess& access);

// The same rename without either flush to disk, for a file that describes the running process
// and means nothing after a reboot (the status snapshot): a reader still meets the old content or
// the new one, but a power cut may lose the change. Its own temporary files, links and errors are
// those of ReplaceFile, and it goes one at a time with it.
[[nodiscard]] Status ReplaceFileUnflushed(const std::filesystem::path& file,
                                          std::string_view content, const FileAccess& access);

// ReplaceFile and ReplaceFileUnflushed for a file the daemon keeps for itself (its journals, the
// status snapshot): a symbolic link in its place is replaced by the new file, never written
// through, so that no link left in the working directory makes the daemon overwrite its target.
[[nodiscard]] Status ReplaceOwnFile(const std::filesystem::path& file, std::string_view content);
[[nodiscard]] Status ReplaceOwnFileUnflushed(const std::filesystem::path& file,
                                             std::string_view content, const FileAccess& access);

}  // namespace quorvel
