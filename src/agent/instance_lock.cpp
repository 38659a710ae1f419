#include "agent/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "common/files.hpp"

namespace quorvel::agent {
namespace {

template <typename T>
bool parseNumber(const std::string& text, T& value, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The holder as the kernel knows it, else as the holder wrote it into the file.
LockHolder holderOf(int fd) {
  LockHolder holder;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    if (auto locks = ReadFile("/proc/locks", 4 << 20)) {
      holder.pid = flockHolder(*locks, info.st_dev, info.st_ino);
    }
  }
  if (!holder.pid) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    std::string pid(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
      pid.pop_back();
    pid_t value = 0;
    if (parseNumber(pid, value) && value > 0) holder.pid = value;
  }
  return holder;
}

}  // namespace

std::optional<pid_t> flockHolder(const std::string& locks, dev_t dev, ino_t ino) {
  // "1: FLOCK  ADVISORY  WRITE 812 08:02:131090 0 EOF"; a waiting lock has "->" before its
  // number and is not the holder.
  std::istringstream lines(locks);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, place;
    if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> place)) continue;
    const auto first = place.find(':');
    const auto second = place.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    pid_t holder = 0;
    if (!parseNumber(place.substr(0, first), major, 16) ||
        !parseNumber(place.substr(first + 1, second - first - 1), minor, 16) ||
        !parseNumber(place.substr(second + 1), inode) || !parseNumber(pid, holder)) {
      continue;
    }
    if (major == ::major(dev) && minor == ::minor(dev) && inode == ino) return holder;
  }
  return std::nullopt;
}

std::optional<InstanceLockRefusal> takeInstanceLock(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kLockFileName;
  // Never through a link, never blocked on a FIFO, only a regular file.
  auto opened = OpenRegularFile(file, O_RDWR | O_CREAT);
  // A directory that cannot be written may still hold the file: a lock on a read-only
  // descriptor is as good.
  if (!opened && opened.error().Code() != ErrorCode::NotFound) {
    auto readOnly = OpenRegularFile(file, O_RDONLY);
    if (readOnly || readOnly.error().Code() == ErrorCode::NotFound) opened = std::move(readOnly);
  }
  if (!opened) {
    // No file, and none can be made: nobody can hold this directory's lock either.
    std::error_code ignored;
    const bool missing =
        opened.error().Code() == ErrorCode::NotFound && !std::filesystem::is_symlink(file, ignored);
    return InstanceLockRefusal{opened.error(), std::nullopt, !missing};
  }
  const int fd = *opened;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    if (error == EWOULDBLOCK) {
      InstanceLockRefusal refusal{
          Error(fmt::format("{} is held", file.string()), ErrorCode::Closed), holderOf(fd)};
      ::close(fd);
      return refusal;
    }
    ::close(fd);
    return InstanceLockRefusal{SysError("lock", file, error).value(), std::nullopt};
  }
  // For a person who looks: the holder's number (the kernel's list says it too). A full disk
  // may refuse it; the lock holds all the same.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::nullopt;  // held until the process ends
}

std::string heldByAnotherText(const std::filesystem::path& dir, const LockHolder& holder) {
  std::error_code ignored;
  std::filesystem::path shown = std::filesystem::absolute(dir, ignored).lexically_normal();
  if (shown.empty()) shown = dir;
  std::string text = shown.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string who =
      holder.pid ? fmt::format("process {}", *holder.pid) : std::string("another process");
  return fmt::format("Another quorvel ({}) runs in {}; this one ends", who, text);
}

}  // namespace quorvel::agent
