#pragma once
// The log lines of a printer's changes of readiness, folded (common/log_fold.hpp): the first
// "printer 04b8:0202 out of paper" (and the first "... ready again") at once, the same line
// within the window after it only counted, and the count said with the readiness the printer
// has then, so that a status flapping every 30 ms fills no log and its last word is true.

#include <string>

#include "peripheral/list.hpp"

namespace quorvel::peripheral::detail {

// Logs `line`, a change of the readiness of the printer `vidPid`, or counts it.
void logReadiness(const PeripheralList& attached, const std::string& vidPid,
                  const std::string& line);
// Says the counts of the printer's windows that have passed.
void flushReadiness(const PeripheralList& attached, const std::string& vidPid);

}  // namespace quorvel::peripheral::detail
