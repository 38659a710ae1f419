#pragma once
// What tests ask of the common toolbox beyond its faces (tests/ and the fuzz targets only).

namespace quorvel::logger {

// Sends records to `fd` (not owned) instead of the system log or standard error.
void UseFd(int fd);

}  // namespace quorvel::logger
