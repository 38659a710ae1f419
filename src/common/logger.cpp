/*
 * Stamps each message with the local time and sends it to a system log socket or a plain
 * descriptor. Setup picks the destination and Write uses it, both under the mutex of one shared
 * state. That state starts out pointing at standard error, so Write works before Setup. A failed
 * system log write leads to one reconnect and one resend.
 */
#include "common/logger.hpp"
#include "common/testing.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quorvel::logger {
namespace {

constexpr int kSyslogPriority = 5;  // facility kernel (0), severity notice (5)

struct State {
  std::mutex mutex;
  int fd = STDERR_FILENO;  // where records go when the system log is not used
  bool useSyslog = false;
  int syslogFd = -1;
  Options options;
};

// Built on first use, so logging during another file's static initialisation finds a ready mutex.
State& state() {
  static State s;
  return s;
}

int connectTo(const std::string& path, int type) {
  sockaddr_un addr{};
  // Keeps room for the terminating NUL: where sun_path holds 108 bytes, a path of 107 fits and one
  // of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Datagram sockets on every path first, then stream sockets.
int connectSyslog(const std::vector<std::string>& paths) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths) {
      int fd = connectTo(path, type);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

bool writeAll(int fd, std::string_view data) {
  // A datagram must go in one call; a stream or file is also written with one call normally.
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process. Files and terminals fail with ENOTSOCK and go through write.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string timestamp(const char* format, const std::tm& tm) {
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof(buffer), format, &tm);
  return std::string(buffer, n);
}

// Write calls this before taking the lock, so it needs localtime_r; localtime's shared buffer
// would race.
std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

}  // namespace

std::vector<std::string> DefaultSyslogPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

void Setup(const Options& options) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.options = options;
  if (s.syslogFd >= 0) ::close(s.syslogFd);
  s.syslogFd = connectSyslog(options.syslogPaths);
  s.useSyslog = false;
  s.fd = STDERR_FILENO;
  if (s.syslogFd >= 0) {
    if (options.verbose) {
      s.fd = STDOUT_FILENO;
    } else {
      s.useSyslog = true;
    }
  }
}

void UseFd(int fd) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.useSyslog = false;
  s.fd = fd;
}

void Write(std::string_view message) {
  const std::tm tm = localNow();
  std::string record = timestamp("%Y/%m/%d %H:%M:%S ", tm);
  record.append(message);
  // The stamp keeps record non-empty, so back() is valid even for an empty message.
  if (record.back() != '\n') record.push_back('\n');

  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.useSyslog) {
    writeAll(s.fd, record);
    return;
  }
  // "<5>Mar  7 09:12:44 quorvel[812]: " + record
  std::string day = fmt::sprintf("%2d", tm.tm_mday);
  std::string packet =
      fmt::sprintf("<%d>%s %s %s %s[%d]: ", kSyslogPriority, timestamp("%b", tm), day,
                   timestamp("%H:%M:%S", tm), s.options.tag, static_cast<int>(::getpid()));
  packet += record;
  if (s.syslogFd >= 0 && writeAll(s.syslogFd, packet)) return;
  // One reconnect and one retry; then the record is dropped.
  if (s.syslogFd >= 0) ::close(s.syslogFd);
  // May give -1; useSyslog stays set, so the next record tries to connect again.
  s.syslogFd = connectSyslog(s.options.syslogPaths);
  if (s.syslogFd >= 0) writeAll(s.syslogFd, packet);
}

void WriteUnformattable(std::string_view format) noexcept {
  try {
    // Write does not interpret the format, so it cannot fail to fit again; building the string may
    // still throw.
    Write("[unformattable] " + std::string(format));
  } catch (...) {
  }
}

}  // namespace quorvel::logger
