#include "common/durable_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <system_error>

#include "common/files.hpp"

namespace quorvel {
namespace {

// Temporary files are ".<name>.<pid>.XXXXXX". A writer killed between making its temporary file
// and the rename leaves the file behind; the next write removes those whose process is gone, so
// that crashes cannot pile them up. Writes of this process go one at a time, so none of its own
// is in flight while it sweeps.
std::mutex writeMutex;

bool isStaleTemporary(std::string_view rest) {
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return rest.size() == 6;  // ".<name>.XXXXXX" of old builds
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + dot, pid);
  if (error != std::errc() || end != rest.data() + dot || pid <= 0) return false;
  return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

void removeStaleTemporaries(const std::filesystem::path& dir, const std::string& prefix) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) &&
        isStaleTemporary(std::string_view(name).substr(prefix.size()))) {
      ::unlink(it->path().c_str());
    }
  }
}

// Where a write of `file` lands: `file` itself, or the end of its chain of symbolic links (a
// relative link counts from the link's own directory). A dangling link gives its target, which a
// create then makes.
constexpr int kMaxLinks = 40;  // as the kernel allows in one path

Result<std::filesystem::path> resolveLinks(const std::filesystem::path& file) {
  std::filesystem::path current = file;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      return SysError("open", file);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) return SysError("open", file, error.value());
    current = (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
  }
  return SysError("open", file, ELOOP);
}

enum class Flush { ToDisk, No };
enum class Links { Follow, Replace };

Status replace(const std::filesystem::path& file, std::string_view content,
               const FileAccess& access, Flush flush, Links links = Links::Follow) {
  const std::lock_guard lock(writeMutex);
  std::filesystem::path target = file;
  if (links == Links::Follow) {
    QUORVEL_TRY_ASSIGN(target, resolveLinks(file));
  }
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string prefix = "." + target.filename().string() + ".";
  removeStaleTemporaries(dir, prefix);
  std::string temp = (dir / (prefix + std::to_string(::getpid()) + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create", file);

  Status status;
  const bool chown =
      access.owner != static_cast<uid_t>(-1) || access.group != static_cast<gid_t>(-1);
  if ((chown && ::fchown(fd, access.owner, access.group) != 0) ||
      ::fchmod(fd, access.mode & 07777) != 0 || !WriteAll(fd, content) ||
      (flush == Flush::ToDisk && ::fsync(fd) != 0)) {
    status = SysError("write", file);
  }
  if (::close(fd) != 0 && status) status = SysError("write", file);
  if (status && ::rename(temp.c_str(), target.c_str()) != 0) status = SysError("replace", file);
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  if (flush == Flush::No) return status;
  // Make the rename itself durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return SysError("sync", file);
  if (::fsync(dirFd) != 0) status = SysError("sync", file);
  ::close(dirFd);
  return status;
}

}  // namespace

Status ReplaceOwnFile(const std::filesystem::path& file, std::string_view content) {
  return replace(file, content, FileAccess{}, Flush::ToDisk, Links::Replace);
}

Status ReplaceOwnFileUnflushed(const std::filesystem::path& file, std::string_view content,
                               const FileAccess& access) {
  return replace(file, content, access, Flush::No, Links::Replace);
}

Status ReplaceFile(const std::filesystem::path& file, std::string_view content) {
  return replace(file, content, FileAccess{}, Flush::ToDisk);
}

Status ReplaceFile(const std::filesystem::path& file, std::string_view content,
                   const FileAccess& access) {
  return replace(file, content, access, Flush::ToDisk);
}

Status ReplaceFileUnflushed(const std::filesystem::path& file, std::string_view content,
                            const FileAccess& access) {
  return replace(file, content, access, Flush::No);
}

}  // namespace quorvel
