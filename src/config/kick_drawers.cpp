// The kick-port drawer settings: parsed from their text, read from ".env" and the environment.

#include <cctype>
#include <filesystem>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/variables.hpp"

namespace quorvel::config {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Four hex digits, a colon, four hex digits.
bool isVidPid(std::string_view id) {
  if (id.size() != 9 || id[4] != ':') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != 4 && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

const BoxSetting& settingNamed(std::string_view name) {
  for (const BoxSetting& setting : kBoxSettings) {
    if (setting.name == name) return setting;
  }
  return kBoxSettings.front();
}

// The setting's value with the log line of a bad one: its name, why, and what it is taken for.
template <typename T>
T orFallback(std::string_view name, Result<T> parsed, T fallback) {
  if (parsed) return *parsed;
  const BoxSetting& setting = settingNamed(name);
  logger::Printf("%s: %s; %s", std::string(setting.name), parsed.error().Text(),
                 std::string(setting.fallback));
  return fallback;
}

}  // namespace

bool KickDrawers::Has(std::string_view vidPid) const {
  if (all) return true;
  const std::string lower = AsciiLower(vidPid);
  for (const std::string& id : ids) {
    if (id == lower) return true;
  }
  return false;
}

Result<KickDrawers> ParseKickDrawers(std::string_view text) {
  KickDrawers drawers;
  const std::string_view value = trimmed(text);
  if (value.empty()) return drawers;
  if (AsciiLower(value) == "all") {
    drawers.all = true;
    return drawers;
  }
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    const std::string_view piece = trimmed(value.substr(start, comma - start));
    if (!isVidPid(piece)) {
      return Fail("'" + std::string(piece) + "' is no vid:pid id (" +
                      std::string(settingNamed(kKickDrawersName).accepted) + ")",
                  ErrorCode::InvalidArgument);
    }
    drawers.ids.push_back(AsciiLower(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return drawers;
}

Result<DrawerOpenLevel> ParseDrawerOpenLevel(std::string_view text) {
  const std::string lower = AsciiLower(trimmed(text));
  if (lower.empty() || lower == "low") return DrawerOpenLevel::Low;
  if (lower == "high") return DrawerOpenLevel::High;
  return Fail("unknown level '" + std::string(text) + "' (" +
                  std::string(settingNamed(kKickDrawerOpenName).accepted) + ")",
              ErrorCode::InvalidArgument);
}

KickDrawers KickDrawersSetting(const Environment& env) {
  const auto textOf = [&](std::string_view name) {
    const auto found = env.find(std::string(name));
    return found == env.end() ? std::string() : found->second;
  };
  KickDrawers drawers =
      orFallback(kKickDrawersName, ParseKickDrawers(textOf(kKickDrawersName)), KickDrawers{});
  drawers.openLevel = orFallback(
      kKickDrawerOpenName, ParseDrawerOpenLevel(textOf(kKickDrawerOpenName)), DrawerOpenLevel::Low);
  return drawers;
}

Environment BoxSettingsEnvironment(const std::filesystem::path& dir) {
  Environment env = SnapshotEnvironment();
  // A ".env" that cannot be read is logged by the configuration load; here it adds nothing.
  if (auto file = ReadEnvFile(dir / kEnvFileName)) {
    for (auto& [name, value] : *file)
      env[name] = std::move(value);
  }
  return env;
}

}  // namespace quorvel::config
