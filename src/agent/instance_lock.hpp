#pragma once
// One daemon per working directory. A second daemon beside the running one (a technician's
// `quorvel -v` next to the service) would create a second box, print a second activation code
// and overwrite "quorvel.conf": the lock file "quorvel.lock" beside it, held with an exclusive
// flock for the life of the process, keeps it out before it makes any request.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace quorvel::agent {

inline constexpr const char* kLockFileName = "quorvel.lock";

// Who holds the lock file of a directory.
struct LockHolder {
  std::optional<pid_t> pid;  // none when it cannot be told
};

// Why the lock was not taken: `holder` is set when another process holds it; `unusable` when the
// lock file is there but is not a regular file this process can open (a link, a FIFO, a device,
// one it may not read): another daemon may hold the directory all the same. Otherwise no lock
// file could be created (a read-only directory without one) or it could not be locked.
struct InstanceLockRefusal {
  Error error;
  std::optional<LockHolder> holder;
  bool unusable = false;
};

// Takes the lock of `dir` for the rest of the process (its descriptor is never closed), without
// waiting; none when it is held now.
[[nodiscard]] std::optional<InstanceLockRefusal> takeInstanceLock(const std::filesystem::path& dir);

// The log record for a directory held by another process: "Another quorvel (process 812)
// runs in /var/lib/quorvel; this one ends".
std::string heldByAnotherText(const std::filesystem::path& dir, const LockHolder& holder);

// The process holding an flock on the file with device `dev` and inode `ino`, as /proc/locks
// (`locks`, its text) lists it; none when it is not listed.
std::optional<pid_t> flockHolder(const std::string& locks, dev_t dev, ino_t ino);

}  // namespace quorvel::agent
