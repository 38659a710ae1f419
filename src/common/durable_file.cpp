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

namespace quorvel {
namespace {

tl::unexpected<Error> sysError(const std::string& what) {
  return Fail(what + ": " + std::generic_category().message(errno), ErrorCode::Io);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

}  // namespace

// Writes `content` to a new file beside `target` (mode 0600), flushes it to disk and renames
// it over `target`. On failure the temporary file is removed and `target` is untouched.
Status ReplaceFile(const std::filesystem::path& target, std::string_view content) {
  const std::lock_guard lock(writeMutex);
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string prefix = "." + target.filename().string() + ".";
  removeStaleTemporaries(dir, prefix);
  std::string temp = (dir / (prefix + std::to_string(::getpid()) + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create temporary file in " + dir.string());

  Status status;
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    status = sysError("chmod " + temp);
  } else if (!writeAll(fd, content)) {
    status = sysError("write " + temp);
  } else if (::fsync(fd) != 0) {
    status = sysError("sync " + temp);
  }
  if (::close(fd) != 0 && status) status = sysError("close " + temp);
  if (status && ::rename(temp.c_str(), target.c_str()) != 0) {
    status = sysError("rename " + temp + " to " + target.string());
  }
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return sysError("open " + dir.string());
  if (::fsync(dirFd) != 0) status = sysError("sync " + dir.string());
  ::close(dirFd);
  return status;
}

}  // namespace quorvel
