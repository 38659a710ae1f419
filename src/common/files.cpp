#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace quorvel {

tl::unexpected<Error> SysError(std::string_view what, const std::filesystem::path& file,
                               int error) {
  return Fail(
      std::string(what) + " " + file.string() + ": " + std::generic_category().message(error),
      error == ENOENT ? ErrorCode::NotFound : ErrorCode::Io);
}

namespace {

// Reads `fd` to its end or past `maxBytes`, and closes it: the content, at most `maxBytes` of it,
// and whether there was more.
Result<ReadPrefix> readAndClose(int fd, const std::filesystem::path& file, std::size_t maxBytes) {
  ReadPrefix read;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = SysError("read", file);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    const std::size_t room = maxBytes - read.content.size();
    read.content.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) {
      read.cut = true;
      break;
    }
  }
  ::close(fd);
  return read;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& file, std::size_t maxBytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", file);
  QUORVEL_TRY_ASSIGN(ReadPrefix read, readAndClose(fd, file, maxBytes));
  if (read.cut) {
    return Fail(
        "read " + file.string() + ": file larger than " + std::to_string(maxBytes) + " bytes",
        ErrorCode::TooLarge);
  }
  return std::move(read.content);
}

Result<int> OpenRegularFile(const std::filesystem::path& file, int flags, mode_t mode) {
  const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", file);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    auto error = SysError("open", file);
    ::close(fd);
    return error;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail("open " + file.string() + ": not a regular file", ErrorCode::Io);
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

Result<ReadPrefix> ReadRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
  QUORVEL_TRY_ASSIGN(const int fd, OpenRegularFile(file, O_RDONLY));
  return readAndClose(fd, file, maxBytes);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // write sets no errno when it returns 0; without this the caller would see a stale one.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quorvel
