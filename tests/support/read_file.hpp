#pragma once
#include <filesystem>
#include <string>

namespace quorvel::test {

// The whole file (a log, a /proc entry), empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace quorvel::test
