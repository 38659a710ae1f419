#pragma once
// The box queue ("<box uid>-quorvel") and its commands: "version" and "status", both read-only.
// "status" answers the status snapshot's content as one JSON document, gathered anew for each
// request by the same code that writes the snapshot, so the two never disagree.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/state.hpp"
#include "common/action.hpp"

namespace quorvel::agent {

inline constexpr const char* kUnknownAction = "unknown action";
inline constexpr const char* kStatusContentType = "application/json";

// The box queue's command handler: exactly "version" gets kVersion, exactly "status" the
// document `status` gives (with "writtenAt", the time it was made) as JSON, anything else
// kUnknownAction. Never an error, never kept in the reply memory.
ActionResult Action(const std::string& request, const std::function<nlohmann::json()>& status);

// The handler of the box queue of `state` (which outlives the server).
ActionFn boxAction(const ProcessState& state);

}  // namespace quorvel::agent
