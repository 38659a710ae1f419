#pragma once
// `quorvelctl allow [--remove] VID:PID`: puts a USB device on the agent's allow-list and gives
// the agent's group access to its device node through a local udev rule, or undoes both.
//
// The text edits are pure functions (table-tested); RunAllow does the files, the lock and udev.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel::ctl {

inline constexpr const char* kDefaultWorkDir = "/var/lib/quorvel";
inline constexpr const char* kDefaultRulesDir = "/etc/udev/rules.d";
// Created by the tool, not shipped: dpkg keeps it on upgrade and remove, purge deletes it.
inline constexpr const char* kLocalRulesFileName = "61-quorvel-local.rules";

// "VID:PID" with exactly four hex digits each, either case; gives the lower-case form the agent
// matches. Anything else is refused: the id goes into a udev rule and the agent's allow-list.
[[nodiscard]] Result<std::string> ParseDeviceId(std::string_view text);

// The allow-list allows an id that appears anywhere in it (the agent's rule).
bool AllowListHas(std::string_view content, std::string_view id);
// `content` with a line for `id` appended (unchanged when it already allows it).
std::string AllowListWith(std::string content, std::string_view id);
// `content` without `id` anywhere: a line that names it is dropped, unless it also names another
// id, then only `id` is cut from it. Every other line stays as it was.
std::string AllowListWithout(std::string_view content, std::string_view id);

// The rule that gives the agent's group a device node, as the package's own rules do.
std::string RuleLine(std::string_view id);
bool RulesHave(std::string_view content, std::string_view id);
// The local rules file with the rule for `id` (its header first when it is new).
std::string RulesWith(std::string content, std::string_view id);
// Without the rule for `id`; empty when no rule is left (the file is then deleted).
std::string RulesWithout(std::string_view content, std::string_view id);

// Runs the command with its own arguments (those after "allow"); returns the exit status.
int RunAllow(const std::vector<std::string>& args);

}  // namespace quorvel::ctl
