#pragma once
// Reading and writing whole small files, with one form of error text for every caller:
// "<what> <file>: <reason>", e.g. "open /etc/quorvel/.env: Permission denied".

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// The error of a failed system call on `file`: "<what> <file>: <reason>", ErrorCode::NotFound
// when the file does not exist (ENOENT), ErrorCode::Io otherwise.
[[nodiscard]] tl::unexpected<Error> SysError(std::string_view what,
                                             const std::filesystem::path& file, int error = errno);

// The whole content of `file`, read at most to `maxBytes`: a larger file is refused with
// "read <file>: file larger than <maxBytes> bytes" (ErrorCode::TooLarge) before more than that
// is held. Other errors as SysError gives them for "open" and "read".
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& file, std::size_t maxBytes);

// A file the daemon keeps for itself (its journals, its lock): opened with `flags` (O_CLOEXEC is
// added) without following a symbolic link and without blocking (a FIFO would hold the caller in
// open() until a writer comes), then kept only when it is a regular file. A link fails with
// ELOOP ("open <file>: Too many levels of symbolic links"), anything else that is not a regular
// file with "open <file>: not a regular file"; both ErrorCode::Io. The descriptor is blocking
// again when returned.
[[nodiscard]] Result<int> OpenRegularFile(const std::filesystem::path& file, int flags,
                                          mode_t mode = 0600);

// ReadFile of a file opened by OpenRegularFile, reading at most `maxBytes`: a larger file gives
// its first `maxBytes` bytes with `cut` set.
struct ReadPrefix {
  std::string content;
  bool cut = false;
};
[[nodiscard]] Result<ReadPrefix> ReadRegularFile(const std::filesystem::path& file,
                                                 std::size_t maxBytes);

// Writes all of `data` to `fd`, going on after short writes and interruptions. False with errno
// set when a write fails (EIO when the descriptor takes nothing).
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

}  // namespace quorvel
