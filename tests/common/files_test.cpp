/*
 * Checks reading a file under a size cap, writing a whole buffer to a descriptor, and ASCII-only
 * case handling, with real files and pipes and the exact error texts.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

TEST(ReadFile, GivesTheContentUpToTheCapAndNamesTheFileInEveryError) {
  test::TempDir dir;
  dir.WriteFile("four", "abcd");
  struct Case {
    std::string name;
    std::size_t cap;
    std::string content;  // when read
    ErrorCode code;       // when not
    std::string error;
  };
  const std::string four = (dir / "four").string();
  const std::string missing = (dir / "missing").string();
  // The cap is inclusive: four bytes pass with cap 4 and fail with cap 3. The empty name makes the
  // path end in '/', the directory itself, which can be opened but not read, so that error starts
  // with "read" and not "open".
  const Case cases[] = {
      {"four", 4, "abcd", {}, ""},
      {"four", 3, "", ErrorCode::TooLarge, "read " + four + ": file larger than 3 bytes"},
      {"missing", 4, "", ErrorCode::NotFound, "open " + missing + ": No such file or directory"},
      {"", 4, "", ErrorCode::Io, "read " + dir.Path().string() + "/: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadFile(dir / c.name, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Code(), c.code);
      EXPECT_EQ(read.error().Text(), c.error);
    }
  }
}

TEST(WriteAll, WritesEverythingAndFailsWithErrnoOnAClosedPipe) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::string big(48 * 1024, 'x');  // under the pipe's buffer: no reader needed
  EXPECT_TRUE(WriteAll(pipeFds[1], big));
  std::string back(big.size(), '\0');
  EXPECT_EQ(::read(pipeFds[0], back.data(), back.size()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(back, big);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // Cleared so that the EBADF below can only come from this write.
  errno = 0;
  // The write end itself is closed, which gives EBADF; with only the reader gone, SIGPIPE would be
  // raised.
  EXPECT_FALSE(WriteAll(pipeFds[1], "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(AsciiCase, LowersOnlyAsciiLettersWhateverTheLocale) {
  // In UTF-8 "Ä" is two bytes, both outside A to Z, so it stays while the "B" after it is lowered.
  EXPECT_EQ(AsciiLower("Content-Type: ÄB"), "content-type: Äb");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("X-Request-ID", "x-request-id"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("X-Request-ID", "x-request-i"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));  // 0x5B and 0x7B differ by 0x20 too
}

}  // namespace
}  // namespace quorvel
