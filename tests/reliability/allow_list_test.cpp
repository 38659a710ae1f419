// Allow-list files that are no list of IDs: far too large, a directory (unreadable as a file) or
// binary. The first two cannot be read as an allow-list: the USB monitor allows nothing, says once
// what is wrong with the file and goes on; binary content is searched byte for byte like any
// other.

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "e2e_world.hpp"
#include "reliability_support.hpp"

namespace quorvel::test {
namespace {

const char* const kFile = "box/allowed_peripherals.txt";

std::string binary(size_t size, const std::string& inside) {
  std::string bytes(size, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes)
    c = static_cast<char>(rng());
  bytes.replace(size / 2, inside.size(), inside);
  return bytes;
}

struct Case {
  const char* name;
  std::function<void(const TempDir&)> make;
  const char* logged;  // the end of the monitor's line, or nullptr when the file is searched
};

// Test names carry the case's name; so do failure messages.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class AllowListFile : public ::testing::TestWithParam<Case> {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_P(AllowListFile, IsAnEmptyListToldOnceOrSearchedAsBytes) {
  const Case& c = GetParam();
  TempDir dir;
  Backend backend;  // approval stays pending: the printer gets the activation code
  Daemon daemon(dir, backend);
  c.make(dir);
  daemon.Start({"receipt-printer"});
  const std::string printer = "2";

  if (c.logged != nullptr) {
    const std::string expected = std::string(
                                     "Cannot read the allow-list, no device is allowed until it "
                                     "can be read: read allowed_peripherals.txt: ") +
                                 c.logged;
    ASSERT_TRUE(daemon.WaitForLog(expected)) << daemon.Log();
    // Nothing allowed: the printer gets no activation code, over many polls.
    EXPECT_TRUE(daemon.WaitForLog("authorization_pending", 20s, 3)) << daemon.Log();
    EXPECT_EQ(daemon.Writes(printer).size(), 0u);
    EXPECT_EQ(daemon.CountInLog(expected), 1u) << daemon.Log();
    EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();
    EXPECT_EQ(SanitizerReports(daemon.Log()), "");
    return;
  }
  // The ID inside the binary bytes allows the printer: it gets the activation code.
  ASSERT_TRUE(Eventually([&] { return daemon.Writes(printer).size() >= 11; }, 30s)) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("authorization_pending", 20s, 3)) << daemon.Log();
  EXPECT_FALSE(daemon.WaitExit(0ms)) << daemon.Log();
  EXPECT_EQ(SanitizerReports(daemon.Log()), "") << daemon.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, AllowListFile,
    ::testing::Values(
        Case{"TwoGiBSparse",
             [](const TempDir& dir) {
               dir.WriteFile(kFile, "04b8:0202\n");
               std::filesystem::resize_file(dir / kFile, 2ull << 30);
             },
             "file larger than 1048576 bytes"},
        Case{"JustAboveTheLimit",
             [](const TempDir& dir) { dir.WriteFile(kFile, std::string((1 << 20) + 1, '0')); },
             "file larger than 1048576 bytes"},
        Case{"Directory",
             [](const TempDir& dir) { std::filesystem::create_directory(dir / kFile); },
             "Is a directory"},
        Case{"BinaryWithTheId",
             [](const TempDir& dir) { dir.WriteFile(kFile, binary(512 << 10, "04b8:0202")); },
             nullptr}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorvel::test
