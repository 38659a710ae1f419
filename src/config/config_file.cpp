// Writing "quorvel.conf": six KEY=value lines, replaced as a whole by write-then-rename so that
// a failed write never leaves a partial file. A symbolic link is written through: boards keep
// their state on another partition behind a link, and a rename over the link itself would cut it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "common/logger.hpp"
#include "config/config.hpp"
#include "config/env_syntax.hpp"

namespace quorvel::config {
namespace {

// "<what> <file>: <reason>", the one form of every error about the file.
tl::unexpected<Error> sysError(std::string_view what, const std::filesystem::path& file,
                               int error = errno) {
  return Fail(
      std::string(what) + " " + file.string() + ": " + std::generic_category().message(error),
      error == ENOENT ? ErrorCode::NotFound : ErrorCode::Io);
}

std::string join(const std::vector<std::string>& pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += ',';
    text += pieces[i];
  }
  return text;
}

// The first of "KEY=value" and "KEY='value'" that reads back as exactly this key and value.
Result<std::string> formatLine(const std::string& key, const std::string& value,
                               const Environment& earlier) {
  if (value.find('\n') == std::string::npos) {
    for (const std::string& line : {key + "=" + value, key + "='" + value + "'"}) {
      if (line.size() > syntax::kMaxLineBytes || syntax::IsIgnoredLine(line)) continue;
      // Read back as the reader sees it: a carriage return before the line feed goes.
      std::string_view seen(line);
      if (seen.back() == '\r') seen.remove_suffix(1);
      auto parsed = syntax::ParseLine(seen, earlier);
      if (parsed && parsed->first == key && parsed->second == value) return line + "\n";
    }
  }
  return Fail("the value of " + key + " cannot be stored", ErrorCode::InvalidArgument);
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
      return sysError("open", file);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) return sysError("open", file, error.value());
    current = (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
  }
  return sysError("open", file, ELOOP);
}

// Writes `content` to a new file beside the file `file` names (mode 0600), flushes it to disk
// and renames it over that file. On failure the temporary file is removed and the file is
// untouched. Errors name `file`, never the temporary file.
Status replaceFile(const std::filesystem::path& file, std::string_view content) {
  const std::lock_guard lock(writeMutex);
  auto resolved = resolveLinks(file);
  if (!resolved) return Fail(resolved.error());
  const std::filesystem::path& target = *resolved;
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string prefix = "." + target.filename().string() + ".";
  removeStaleTemporaries(dir, prefix);
  std::string temp = (dir / (prefix + std::to_string(::getpid()) + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create", file);

  Status status;
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0) {
    status = sysError("write", file);
  }
  if (::close(fd) != 0 && status) status = sysError("write", file);
  if (status && ::rename(temp.c_str(), target.c_str()) != 0) status = sysError("replace", file);
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return sysError("sync", file);
  if (::fsync(dirFd) != 0) status = sysError("sync", file);
  ::close(dirFd);
  return status;
}

// The keys of the file in their order, with the values `config` gives them.
std::vector<std::pair<std::string, std::string>> fileLines(const Config& config) {
  return {{"QUORVEL_IDENTIFIER", config.Identifier},
          {"QUORVEL_ACTIVATION_CODE", config.ActivationCode},
          {"QUORVEL_QUORVEL_ID", config.QuorvelId},
          {"QUORVEL_CONNECTION_STRING", config.ConnectionString},
          {"QUORVEL_PERIPHERALS", join(config.Peripherals)},
          {"QUORVEL_TOKEN", config.Token}};
}

std::filesystem::path configPath(const std::filesystem::path& dir) {
  return (dir / kConfigFileName).lexically_normal();
}

Status logged(Status status) {
  if (!status) logger::Print(status.error().Text());
  return status;
}

}  // namespace

Environment ConfigFileValues(const Config& config) {
  const auto lines = fileLines(config);
  return Environment(lines.begin(), lines.end());
}

Result<std::string> FormatConfigFile(const Config& config) {
  std::string content;
  Environment earlier;  // what the lines above set, for "$NAME" in the ones below
  for (const auto& [key, value] : fileLines(config)) {
    auto line = formatLine(key, value, earlier);
    if (!line) return Fail(line.error());
    content += *line;
    earlier[key] = value;
  }
  return content;
}

Status CreateConfig(const std::filesystem::path& dir) {
  const std::filesystem::path path = configPath(dir);
  auto content = FormatConfigFile(Config{});
  if (!content) return logged(Fail(content.error().Context("create " + path.string())));
  return logged(replaceFile(path, *content));
}

Status WriteConfig(const Config& config, const std::filesystem::path& dir) {
  const std::filesystem::path path = configPath(dir);
  // Only an existing file is replaced; stat follows links, so a dangling one counts as missing.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return logged(sysError("open", path));
  auto content = FormatConfigFile(config);
  if (!content) return logged(Fail(content.error().Context("write " + path.string())));
  return logged(replaceFile(path, *content));
}

}  // namespace quorvel::config
