#pragma once

namespace quorvel::agent {

// The daemon's entry: parses the command line, sets up logging and configuration, starts the
// activities and runs the supervision loop. Returns only for command-line errors and help.
int Main(int argc, char** argv);

// The enrolment's stages as the status snapshot names them ("enrolment.stage" in
// "status.json"): written by the daemon, read by `quorvelctl doctor`.
inline constexpr const char* kStageStarting = "starting";  // no health check answered yet
inline constexpr const char* kStageRegistering = "registering";
inline constexpr const char* kStageAwaitingApproval = "awaiting approval";
inline constexpr const char* kStageFetchingToken = "fetching token";
inline constexpr const char* kStageEnrolled = "enrolled";

}  // namespace quorvel::agent
