// Writing "quorvel.conf": six KEY=value lines, replaced as a whole by write-then-rename
// (common/durable_file.hpp) so that
// a failed write never leaves a partial file. A symbolic link is written through: boards keep
// their state on another partition behind a link, and a rename over the link itself would cut it.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/durable_file.hpp"
#include "common/files.hpp"
#include "common/logger.hpp"
#include "config/config.hpp"
#include "config/env_syntax.hpp"
#include "config/variables.hpp"

namespace quorvel::config {
namespace {

// The first of "KEY=value" and "KEY='value'" that reads back as exactly this key and value.
Result<std::string> formatLine(const std::string& key, const std::string& value,
                               const Environment& earlier) {
  if (value.find('\n') == std::string::npos) {
    for (const std::string& line : {key + "=" + value, key + "='" + value + "'"}) {
      if (line.size() > syntax::kMaxLineBytes || syntax::isIgnoredLine(line)) continue;
      // Read back as the reader sees it: a carriage return before the line feed goes.
      std::string_view seen(line);
      if (seen.back() == '\r') seen.remove_suffix(1);
      auto parsed = syntax::parseLine(seen, earlier);
      if (parsed && parsed->first == key && parsed->second == value) return line + "\n";
    }
  }
  return Fail("the value of " + key + " cannot be stored", ErrorCode::InvalidArgument);
}

// The keys of the file in their order, with the values `config` gives them.
std::vector<std::pair<std::string, std::string>> fileLines(const Config& config) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (int line = 1;; ++line) {
    const auto variable = std::find_if(kVariables.begin(), kVariables.end(),
                                       [&](const Variable& v) { return v.fileLine == line; });
    if (variable == kVariables.end()) return lines;
    lines.emplace_back(std::string(variable->name), variable->get(config));
  }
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
    QUORVEL_TRY_ASSIGN(auto line, formatLine(key, value, earlier));
    content += line;
    earlier[key] = value;
  }
  return content;
}

Status CreateConfig(const std::filesystem::path& dir) {
  const std::filesystem::path path = configPath(dir);
  auto content = FormatConfigFile(Config{});
  if (!content) return logged(Fail(content.error().Context("create " + path.string())));
  return logged(ReplaceFile(path, *content));
}

Status StoreConfig(const Config& config, const std::filesystem::path& dir) {
  const std::filesystem::path path = configPath(dir);
  // Only an existing file is replaced; stat follows links, so a dangling one counts as missing.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return SysError("open", path);
  auto content = FormatConfigFile(config);
  if (!content) return Fail(content.error().Context("write " + path.string()));
  return ReplaceFile(path, *content);
}

Status WriteConfig(const Config& config, const std::filesystem::path& dir) {
  return logged(StoreConfig(config, dir));
}

}  // namespace quorvel::config
