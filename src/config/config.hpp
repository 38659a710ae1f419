#pragma once
// The box's configuration record, the environment-style files it is read from (".env",
// "quorvel.conf") and the writer of "quorvel.conf"; besides, the box queue's name and its
// command handler.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/version.hpp"

namespace quorvel::config {

// Each field is bound to one environment variable, named in the table of config/variables.hpp,
// which binding walks in field order.
struct Config {
  std::string ConnectionString;
  std::string QuorvelId;
  std::string Identifier;
  std::string ActivationCode;
  std::vector<std::string> Peripherals;
  std::string Token;
  std::string CoreApiUrl;

  bool operator==(const Config&) const = default;
};

// The daemon's version text (with its line feed), also the box's reply to "version".
inline constexpr std::string_view kVersion = "v." QUORVEL_VERSION "\n";

inline constexpr const char* kConfigFileName = "quorvel.conf";
inline constexpr const char* kEnvFileName = ".env";

// The daemon's own view of its environment: a snapshot of the process environment taken at
// start, with the two files merged in. The process environment itself is never changed.
using Environment = std::map<std::string, std::string>;

// ---- the record and its variables ----

// The variables of the record's fields, in record order.
const std::vector<std::string>& ConfigVariables();

// Binds every field from `env`. Each variable must be present (an empty value will do);
// otherwise "required key QUORVEL_... missing value".
[[nodiscard]] Result<Config> BindConfig(const Environment& env);

// ---- the environment files ----

// Parses the text of an environment file. All or nothing: a line of 64 KiB or more, or a line
// without separator, fails the whole text. `$NAME` only sees earlier lines of the same text. A
// UTF-8 byte-order mark at the start is skipped. Error texts name the line by number, never its
// content (it may hold a secret).
[[nodiscard]] Result<Environment> ParseEnvText(std::string_view text);

// Reads and parses one file; errors name the file: "open .env: ...", "read quorvel.conf: line 3:
// ...".
[[nodiscard]] Result<Environment> ReadEnvFile(const std::filesystem::path& path);

// A copy of the process environment.
Environment SnapshotEnvironment();

// What one merge of the two files met.
struct EnvFilesLoad {
  // One error for each file that could not be read or parsed (a missing ".env" is no error).
  std::vector<Error> problems;
  // "quorvel.conf" was read and applied.
  bool configFileApplied = false;

  explicit operator bool() const { return problems.empty(); }
};

// Merges `dir`/.env and then `dir`/quorvel.conf into `env`, a file's values replacing those
// already there, so a key in both ends with the value from "quorvel.conf". Each file stands on
// its own: a missing ".env" counts as empty, and a file that cannot be read or parsed applies
// nothing but does not keep the other from applying. Keys that leave the files keep their values.
[[nodiscard]] EnvFilesLoad LoadEnvFiles(Environment& env, const std::filesystem::path& dir = ".");

// ---- the configuration file ----

// The six keys of "quorvel.conf" with the values `config` gives them, as the file reads back.
Environment ConfigFileValues(const Config& config);

// The six lines of "quorvel.conf" for `config`. Values go unquoted when they read back
// unchanged, else in single quotes; a value that neither form carries (a line feed, say) is an
// error.
[[nodiscard]] Result<std::string> FormatConfigFile(const Config& config);

// Error texts about the file name it as "<what failed> <dir>/quorvel.conf: <reason>" ("open",
// "create", "write", "replace", "sync"), never the temporary file. When "quorvel.conf" is a
// symbolic link (or a chain of them), the file at its end is the one written: the new content
// goes to a temporary file beside that target and is renamed over it, so the link stays.

// Creates `dir`/quorvel.conf with the six empty keys, mode 0600. A dangling link creates its
// target. Logs and returns any error.
[[nodiscard]] Status CreateConfig(const std::filesystem::path& dir = ".");

// Replaces the content of the existing `dir`/quorvel.conf with the six lines of `config`, by
// writing a new file (mode 0600, flushed to disk) and renaming it over the old one. Fails,
// logging the error and leaving the file as it was, when the file is missing (a dangling link
// included), a value cannot be written or the write fails.
[[nodiscard]] Status WriteConfig(const Config& config, const std::filesystem::path& dir = ".");
// The same without the log record: for a caller that logs a failure once while it lasts (a full
// or read-only disk fails every write).
[[nodiscard]] Status StoreConfig(const Config& config, const std::filesystem::path& dir = ".");

// ---- the kick-port drawers ----

// Which level of a receipt printer's drawer connector pin 3 means the drawer is open.
enum class DrawerOpenLevel { Low, High };

// Which receipt printers have a drawer on their kick connector, and how its switch is wired:
// QUORVEL_KICK_DRAWERS and QUORVEL_KICK_DRAWER_OPEN, from ".env" or the environment.
struct KickDrawers {
  bool all = false;
  std::vector<std::string> ids;  // "vvvv:pppp", lower case
  DrawerOpenLevel openLevel = DrawerOpenLevel::Low;

  // The printer "<vid>:<pid>" has a drawer (its ids in any case).
  bool Has(std::string_view vidPid) const;
  bool operator==(const KickDrawers&) const = default;
};

// QUORVEL_KICK_DRAWERS: "all" (any case) or vid:pid ids (four hex digits each) separated by
// commas, blanks around each allowed; empty or blank: none. Anything else is an error that says
// what the value may be.
[[nodiscard]] Result<KickDrawers> ParseKickDrawers(std::string_view text);
// QUORVEL_KICK_DRAWER_OPEN: "high" or "low" (any case, blanks around allowed); empty: low.
[[nodiscard]] Result<DrawerOpenLevel> ParseDrawerOpenLevel(std::string_view text);
// Both from `env` (what ".env" and the environment say, never "quorvel.conf"); a bad value is
// logged ("QUORVEL_KICK_DRAWERS: <why>; no printer's drawer is kicked") and taken as unset.
KickDrawers KickDrawersSetting(const Environment& env);
// The environment of the box's own settings: the process environment with ".env" in `dir` over
// it (not "quorvel.conf", which holds only the record).
Environment BoxSettingsEnvironment(const std::filesystem::path& dir = ".");

// The box's queue, named after the record's QuorvelId: "<QuorvelId>-quorvel".
std::string BoxQueueName(const std::string& quorvelId);

}  // namespace quorvel::config
