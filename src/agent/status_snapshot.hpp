#pragma once
// The status snapshot: a small JSON file ("status.json") that tells a technician (through
// `quorvelctl doctor`) how the daemon stands. It lives in $RUNTIME_DIRECTORY (the unit's
// RuntimeDirectory, /run/quorvel) or, when the daemon is run by hand, in its working directory.
// It never holds the token, the broker's connection string or password, or the activation code.
//
// One thread ("status-snapshot") gathers the state every second by copy from its owners and
// rewrites the file (temporary file, rename; mode 0640, the daemon's group reads it) when
// something in it changed, and at least once a minute so that the time stamps that change on
// their own (last USB poll, last health check, time written) stay meaningful without a write at
// every poll.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/state.hpp"
#include "agent/status_facts.hpp"
#include "common/error.hpp"

namespace quorvel::agent {

inline constexpr const char* kStatusFileName = "status.json";

// Where the snapshot goes: the first directory of `runtimeDirectory` ($RUNTIME_DIRECTORY, a
// colon-separated list) when set, else `fallback`.
std::filesystem::path statusDir(const char* runtimeDirectory,
                                const std::filesystem::path& fallback);

// The snapshot's content now, without "writtenAt". The same document answers "status" on the
// box queue. Bounded: at most kMaxListed peripherals, unusable and ignored devices, allow-list
// entries and broker queues (each list with the count of those left out beside it), every text
// from outside (a device's name, an error) cut to kMaxText bytes.
nlohmann::json gatherStatus(const ProcessState& state);
inline constexpr std::size_t kMaxListed = 32;
inline constexpr std::size_t kMaxText = 256;

// "2026-12-16T16:20:00Z": how the snapshot writes a time.
std::string statusTimeText(WallClock::time_point at);

class StatusWriter {
 public:
  explicit StatusWriter(std::filesystem::path file,
                        std::chrono::seconds refresh = std::chrono::seconds(60));

  // Writes `status` with "writtenAt" = `now` when it differs from the last one written in more
  // than its own time stamps, or the last write is `refresh` old by `tick`, or the last write
  // failed. Gives whether it wrote; a failure is logged once per distinct error. The age is
  // told by the monotonic clock: a wall clock that steps (a board without a real-time clock at
  // its first time sync) neither holds the refresh back nor hurries it.
  bool Offer(nlohmann::json status, WallClock::time_point now,
             std::chrono::steady_clock::time_point tick = std::chrono::steady_clock::now());

 private:
  const std::filesystem::path file_;
  const std::chrono::seconds refresh_;
  std::string lastCompared_;
  std::optional<std::chrono::steady_clock::time_point> lastWritten_;
  std::string lastError_;
};

// Writes the file atomically (`ReplaceOwnFileUnflushed`): a temporary file beside it, mode 0640
// (whatever the umask), then rename; a link, FIFO or device in its place is replaced, never
// opened or written through. No fsync: the snapshot describes the running process and
// means nothing after a reboot.
[[nodiscard]] Status writeStatusFile(const std::filesystem::path& file, const std::string& content);

// The thread's body: never returns.
[[noreturn]] void statusSnapshotLoop(ProcessState& state);

// Gathers and writes the snapshot now if it changed (from any thread; one write at a time),
// so that what made the daemon end itself is there after it is gone.
void flushStatus(const ProcessState& state);

}  // namespace quorvel::agent
