#pragma once
// The record's environment variables, one row per Config field: the variable's name (spelled
// here and nowhere else), where it goes in "quorvel.conf", and how its text goes into the field
// and comes out of it. Binding, the file writer and the values handed over for the file all
// walk this table.

#include <array>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace quorvel::config {

struct Variable {
  std::string_view field;  // the Config member the variable is bound to
  std::string_view name;   // "QUORVEL_" and the field's words in capitals, joined by "_"
  int fileLine;            // its line in "quorvel.conf", from 1; 0: never written there
  void (*set)(Config& config, const std::string& value);
  std::string (*get)(const Config& config);
};

// In record order: binding walks it and stops at the first absent variable.
extern const std::array<Variable, 7> kVariables;

// The box's own settings beside the record: read from ".env" or the environment only (never
// from or into "quorvel.conf", which holds the record), each optional, each with the values it
// takes and what an unset or bad one means. Their parsers are in config.hpp.
struct BoxSetting {
  std::string_view name;
  std::string_view accepted;  // for the log line of a bad value
  std::string_view fallback;  // what a bad value is taken for, as the log line says it
};

inline constexpr std::string_view kKickDrawersName = "QUORVEL_KICK_DRAWERS";
inline constexpr std::string_view kKickDrawerOpenName = "QUORVEL_KICK_DRAWER_OPEN";

inline constexpr std::array<BoxSetting, 2> kBoxSettings{{
    {kKickDrawersName, "all, or vid:pid ids separated by commas", "no printer's drawer is kicked"},
    {kKickDrawerOpenName, "high or low", "open when pin 3 is low"},
}};

}  // namespace quorvel::config
