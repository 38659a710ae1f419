/*
 * Checks how the daemon's settings are stored in quorvel.conf: creation, whole-file replacement,
 * quoting, symbolic links, error texts and reading back. Each test works in its own temporary
 * directory and compares exact bytes, the file mode and the directory listing, so a leftover
 * temporary file is noticed. CreateConfig makes the file and WriteConfig only replaces an existing
 * one, so tests that write successfully put a file there first. FormatConfigFile gives the same
 * content without touching the disk, and readBack turns content into a Config again.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config_printer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::config {
namespace {

// The six keys in the order in which the writer puts them, which differs from the order of the
// fields in Config.
const std::string kEmptyFile =
    "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=\n"
    "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n";

unsigned modeOf(const std::filesystem::path& path) {
  // stat follows links, so for a linked quorvel.conf this would be the mode of the target.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of those
  // fails a comparison too.
  return info.st_mode & 07777;
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // The order of entries is unspecified, so callers compare with one name or with none.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

Config withToken(const std::string& token) {
  Config config;
  config.Token = token;
  return config;
}

// What the daemon reads back from `content`, with the URL that never goes into the file.
Result<Config> readBack(const std::string& content) {
  auto values = ParseEnvText(content);
  if (!values) return Fail(values.error());
  (*values)["QUORVEL_CORE_API_URL"] = "http://core";
  // The same two steps, parse and bind, that the daemon's values go through, so comparing the
  // result with the original Config covers writer and reader together.
  return BindConfig(*values);
}

TEST(ConfigFile, CreateWritesTheSixEmptyKeysWithOwnerOnlyAccess) {
  test::TempDir dir;
  const mode_t umask = ::umask(0);  // the mode must not depend on the umask
  // The result is kept and the old umask put back before any ASSERT can leave the test, or later
  // tests would run with umask 0.
  const Status created = CreateConfig(dir.Path());
  ::umask(umask);
  ASSERT_TRUE(created);
  const std::string content = dir.ReadFile("quorvel.conf");
  EXPECT_EQ(content, kEmptyFile);
  EXPECT_EQ(content.size(), 128u);
  EXPECT_EQ(modeOf(dir / "quorvel.conf"), 0600u);
  EXPECT_EQ(filesIn(dir.Path()), std::vector<std::string>{"quorvel.conf"});
  auto config = readBack(content);
  ASSERT_TRUE(config);
  Config want;
  want.CoreApiUrl = "http://core";
  EXPECT_EQ(*config, want);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(ConfigFile, WriteReplacesTheWholeFileAndResetsItsMode) {
  test::TempDir dir;
  // The old content is longer than the new and holds a key that the writer does not know; neither
  // may survive the write.
  dir.WriteFile("quorvel.conf", std::string(500, 'x') + "\nQUORVEL_CORE_API_URL=http://old\n");
  // A mode wider than 0600 shows that the write sets the mode and does not carry over the old one.
  ASSERT_EQ(::chmod((dir / "quorvel.conf").c_str(), 0664), 0);

  // Filled by position: connection string, Quorvel ID, identifier, activation code, peripherals,
  // token, core API URL. Swapping two of the strings would still compile. The last one must not
  // appear in the file.
  const Config config{
      "amqp://u:p@h:5672/v", "7f3c", "dev-1", "AB12", {"04b80202", "06e50001"}, "tok",
      "http://never-written"};
  ASSERT_TRUE(WriteConfig(config, dir.Path()));
  EXPECT_EQ(dir.ReadFile("quorvel.conf"),
            "QUORVEL_IDENTIFIER=dev-1\nQUORVEL_ACTIVATION_CODE=AB12\nQUORVEL_QUORVEL_ID=7f3c\n"
            "QUORVEL_CONNECTION_STRING=amqp://u:p@h:5672/v\n"
            "QUORVEL_PERIPHERALS=04b80202,06e50001\nQUORVEL_TOKEN=tok\n");
  EXPECT_EQ(modeOf(dir / "quorvel.conf"), 0600u);

  ASSERT_TRUE(WriteConfig(Config{}, dir.Path()));
  EXPECT_EQ(dir.ReadFile("quorvel.conf"), kEmptyFile) << "shorter content leaves no trace";
  EXPECT_EQ(filesIn(dir.Path()), std::vector<std::string>{"quorvel.conf"});
}

TEST(ConfigFile, WriteFailsWhenTheFileIsMissing) {
  test::TempDir dir;
  test::LogCapture log;
  // A write does not create the file; that is left to CreateConfig.
  const Status status = WriteConfig(withToken("t"), dir.Path());
  ASSERT_FALSE(status);
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvel.conf"));
  EXPECT_NE(status.error().Text().find("quorvel.conf"), std::string::npos);
  // The same text is returned and logged, so the failure can be found in the log even if a caller
  // drops the status.
  EXPECT_TRUE(log.Contains(status.error().Text() + "\n"));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(ConfigFile, ValuesThatDoNotReadBackAsTheyStandAreQuoted) {
  // Values that read back as they stand stay bare, even with a backslash or a double quote inside.
  // The others get one pair of single quotes with nothing escaped within, so 'q' becomes ''q'' and
  // only the outer pair is taken off on reading.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-value_1:=/?&", "QUORVEL_TOKEN=plain-value_1:=/?&\n"},
      {"abc #x", "QUORVEL_TOKEN='abc #x'\n"},
      {"$QUORVEL_IDENTIFIER", "QUORVEL_TOKEN='$QUORVEL_IDENTIFIER'\n"},
      {" lead", "QUORVEL_TOKEN=' lead'\n"},
      {"'q'", "QUORVEL_TOKEN=''q''\n"},
      {"\"q\"", "QUORVEL_TOKEN='\"q\"'\n"},
      {"a\\b\"c", "QUORVEL_TOKEN=a\\b\"c\n"},
      {"trailing\r", "QUORVEL_TOKEN='trailing\r'\n"},
  };
  for (const auto& [token, line] : cases) {
    auto content = FormatConfigFile(withToken(token));
    ASSERT_TRUE(content) << token;
    // The line feed in front ties the match to the start of a line. The token is the last key, so
    // there is a line before it.
    EXPECT_NE(content->find("\n" + line), std::string::npos) << *content;
  }
}

TEST(ConfigFile, ValueNoFormCarriesIsAnErrorAndLeavesTheFile) {
  test::TempDir dir;
  ASSERT_TRUE(CreateConfig(dir.Path()));
  test::LogCapture log;
  // Three values that no form can hold: one with a line feed, one where '#' calls for quotes but
  // the value brings its own single quotes, and one of 65536 characters.
  for (const std::string& token :
       std::vector<std::string>{"two\nlines", "'#'", std::string(65536, 't')}) {
    const Status status = WriteConfig(withToken(token), dir.Path());
    ASSERT_FALSE(status) << token.size();
    EXPECT_NE(status.error().Text().find("QUORVEL_TOKEN"), std::string::npos);
    EXPECT_EQ(status.error().Text().find(token), std::string::npos) << "no secret in the text";
    // The value is refused before the file is changed, so the empty keys from CreateConfig are
    // still there after each attempt.
    EXPECT_EQ(dir.ReadFile("quorvel.conf"), kEmptyFile);
    EXPECT_TRUE(log.Contains(status.error().Text()));
  }
}

// The write runs in a child whose file-size limit is smaller than the new content.
TEST(ConfigFile, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  test::TempDir dir;
  const std::string old = "QUORVEL_TOKEN=old\n";
  dir.WriteFile("quorvel.conf", old);
  // The limit set below holds for a whole process, so only a child may take it on; the parent must
  // still be able to write.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first, since by default it would kill the child; the write then fails
    // with EFBIG. The new content is 128 bytes of keys plus a 200-byte token, 328 in all, and so
    // passes the limit of 64.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports by exit code: 0 if the write succeeded, 3 for "File too large", 4 for
    // another error. _exit skips destructors, so the child's copy of dir cannot touch the
    // directory that the parent checks next.
    const Status status = WriteConfig(withToken(std::string(200, 't')), dir.Path());
    ::_exit(status ? 0
                   : (status.error().Text().find("File too large") != std::string::npos ? 3 : 4));
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  // A child killed by a signal has no exit code, so this comes before reading it.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 3) << "the write must fail with EFBIG";
  EXPECT_EQ(dir.ReadFile("quorvel.conf"), old);
  EXPECT_EQ(filesIn(dir.Path()), std::vector<std::string>{"quorvel.conf"});
}

TEST(ConfigFile, FailedCreateLeavesNothing) {
  test::TempDir dir;
  test::LogCapture log;
  // The directory itself is missing, and CreateConfig does not make it.
  const Status status = CreateConfig(dir / "no-such-dir");
  ASSERT_FALSE(status);
  EXPECT_TRUE(log.Contains(status.error().Text()));
  EXPECT_TRUE(filesIn(dir.Path()).empty());
}

// A "quorvel.conf" that is a symbolic link (a board keeping its state on another partition):
// the write lands at the end of the link or chain, which stays as it was.
TEST(ConfigFile, WriteGoesThroughSymbolicLinksToTheirTarget) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target, made in order
  };
  // A relative target counts from the directory of its link. In the chain, quorvel.conf leads to
  // hop/next, whose "../state/box.conf" starts in hop and so ends at state/box.conf.
  const Case cases[] = {
      {"relative link", {{"quorvel.conf", "state/box.conf"}}},
      {"absolute link", {{"quorvel.conf", "<dir>/state/box.conf"}}},
      {"chain through another directory",
       {{"quorvel.conf", "hop/next"}, {"hop/next", "../state/box.conf"}}},
  };
  const Config config = withToken("fresh");
  for (const auto& c : cases) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "state");
    std::filesystem::create_directories(dir / "hop");
    dir.WriteFile("state/box.conf", "QUORVEL_TOKEN=old\n");
    // Wider than 0600, to show that the mode is reset on the target too.
    ASSERT_EQ(::chmod((dir / "state/box.conf").c_str(), 0644), 0);
    // Taken by value, because the target may be changed below while the cases are const.
    for (auto [link, target] : c.links) {
      // The directory is known only now, so the five characters "<dir>" are replaced here to make
      // the target absolute.
      if (target.starts_with("<dir>")) target.replace(0, 5, dir.Path().string());
      std::filesystem::create_symlink(target, dir / link);
    }
    ASSERT_TRUE(WriteConfig(config, dir.Path())) << c.name;
    // Renaming the new file over quorvel.conf itself would have replaced the link with a plain
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "quorvel.conf")) << c.name;
    EXPECT_EQ(dir.ReadFile("state/box.conf"), *FormatConfigFile(config)) << c.name;
    EXPECT_EQ(modeOf(dir / "state/box.conf"), 0600u) << c.name;
    // A temporary file left beside the target would show up here.
    EXPECT_EQ(filesIn(dir / "state"), std::vector<std::string>{"box.conf"}) << c.name;
    ASSERT_TRUE(WriteConfig(Config{}, dir.Path())) << c.name << ": a second write";
    // Read through the link this time, so the link still has to lead to the file after two
    // replacements.
    EXPECT_EQ(dir.ReadFile("quorvel.conf"), kEmptyFile) << c.name;
  }
}

// A link whose target is missing: a write fails as for a missing file and makes nothing; the
// first start creates the target (a board prepared with the link before its first run).
TEST(ConfigFile, DanglingLinkFailsAWriteAndCreateMakesItsTarget) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "state");
  // A link may be made before its target exists; this one points into an existing but empty
  // directory.
  std::filesystem::create_symlink("state/box.conf", dir / "quorvel.conf");
  test::LogCapture log;
  const Status written = WriteConfig(withToken("t"), dir.Path());
  ASSERT_FALSE(written);
  // The text names quorvel.conf and not the missing target.
  EXPECT_EQ(written.error().Text(),
            "open " + (dir / "quorvel.conf").string() + ": No such file or directory");
  EXPECT_TRUE(filesIn(dir / "state").empty());

  // With the same dangling link, creating follows it and makes state/box.conf, with the link kept.
  ASSERT_TRUE(CreateConfig(dir.Path()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "quorvel.conf"));
  EXPECT_EQ(dir.ReadFile("state/box.conf"), kEmptyFile);
  EXPECT_EQ(modeOf(dir / "state/box.conf"), 0600u);
}

// A failed write through a link leaves the target as it was and no temporary file beside it.
TEST(ConfigFile, FailedWriteThroughALinkLeavesTheTarget) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "state");
  const std::string old = "QUORVEL_TOKEN=old\n";
  dir.WriteFile("state/box.conf", old);
  std::filesystem::create_symlink("state/box.conf", dir / "quorvel.conf");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // As in the test without a link: the limit of 64 bytes stops the 328-byte write in the child
    // only.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status status = WriteConfig(withToken(std::string(200, 't')), dir.Path());
    ::_exit(status ? 0 : 3);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  // Any failed write exits with 3 here, whatever its error text; 0 would mean that it succeeded.
  EXPECT_EQ(WEXITSTATUS(wstatus), 3) << "the write must fail";
  EXPECT_EQ(dir.ReadFile("state/box.conf"), old);
  EXPECT_EQ(filesIn(dir / "state"), std::vector<std::string>{"box.conf"});
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "quorvel.conf"));
}

// Every error about the file names "quorvel.conf" in one form, "<what> <path>: <reason>", and
// never the temporary file.
TEST(ConfigFile, ErrorTextsNameTheFileInOneForm) {
  struct Case {
    const char* name;
    // Sets up the directory before the log capture starts; run then makes the one call whose error
    // is checked.
    std::function<void(const test::TempDir&)> prepare;
    std::function<Status(const std::filesystem::path&)> run;
    std::string want;  // "<file>" stands for the file's path
  };
  const auto write = [](const std::filesystem::path& dir) {
    return WriteConfig(withToken("t"), dir);
  };
  // An empty quorvel.conf is enough for a write to get past the missing-file error.
  const auto existing = [](const test::TempDir& dir) { dir.WriteFile("quorvel.conf", ""); };
  // The cases stop at different steps, and the first word of the error tells which: open, write,
  // replace or create.
  const Case cases[] = {
      {"missing file", [](const test::TempDir&) {}, write,
       "open <file>: No such file or directory"},
      {"value that cannot be stored", existing,
       [](const std::filesystem::path& dir) { return WriteConfig(withToken("a\nb"), dir); },
       "write <file>: the value of QUORVEL_TOKEN cannot be stored"},
      {"rename over a directory",
       [](const test::TempDir& dir) {
         // quorvel.conf is itself a directory here, and a file cannot be renamed over a directory.
         std::filesystem::create_directories(dir / "quorvel.conf" / "inside");
       },
       write, "replace <file>: Is a directory"},
      {"link loop",
       [](const test::TempDir& dir) {
         // Each link points to the other, so following them never ends and the system gives up
         // with ELOOP.
         std::filesystem::create_symlink("other", dir / "quorvel.conf");
         std::filesystem::create_symlink("quorvel.conf", dir / "other");
       },
       write, "open <file>: Too many levels of symbolic links"},
      {"create in a missing directory",
       [](const test::TempDir& dir) {
         // The link leads into a directory that does not exist, yet the error names quorvel.conf
         // and not gone/x.
         std::filesystem::create_symlink("gone/x", dir / "quorvel.conf");
       },
       [](const std::filesystem::path& dir) { return CreateConfig(dir); },
       "create <file>: No such file or directory"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    c.prepare(dir);
    test::LogCapture log;
    const Status status = c.run(dir.Path());
    ASSERT_FALSE(status) << c.name;
    std::string want = c.want;
    want.replace(want.find("<file>"), 6, (dir / "quorvel.conf").string());
    EXPECT_EQ(status.error().Text(), want) << c.name;
    EXPECT_TRUE(log.Contains(want + "\n")) << c.name << ": " << log.Text();
  }
}

// Any record whose values the writer accepts reads back unchanged; plain values go unquoted;
// a line feed is always refused.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(ConfigFile, RoundTripProperty) {
  // Quotes, '#', '$', backslashes and spaces occur more than once, so they are drawn more often
  // than other characters. There is no line feed here; it is put in separately below.
  const std::string alphabet = "ab Z9_-#$'\"\\=:{}(),.\t\r ##$$''\"\"\\\\  ABC";
  // The fixed seed repeats the same values on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20240307);
  // Both ends are included: pick(4) gives 0 to 4, which covers the five fields below, and an index
  // into a string needs size() - 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  auto randomText = [&](std::size_t maxLength, bool allowComma) {
    std::string text(pick(maxLength), ' ');
    for (char& c : text) {
      do {
        // A comma separates peripherals in the file, so one inside a key would read back as two
        // keys; it is drawn again.
        c = alphabet[pick(alphabet.size() - 1)];
      } while (!allowComma && c == ',');
    }
    return text;
  };
  // Must not be called with an empty string, because of front() and back(); the caller checks that
  // first. A lone quote character counts as plain, since a pair needs two characters.
  auto isPlain = [](const std::string& v) {
    return v.find_first_of("#$") == std::string::npos && v.front() != ' ' && v.back() != ' ' &&
           v.back() != '\r' &&
           !(v.size() >= 2 && v.front() == v.back() && (v.front() == '\'' || v.front() == '"'));
  };

  int written = 0, refused = 0;
  test::TempDir dir;
  ASSERT_TRUE(CreateConfig(dir.Path()));
  for (int i = 0; i < 5000; ++i) {
    Config config{
        randomText(12, true), randomText(12, true), randomText(12, true), randomText(12, true), {},
        randomText(12, true), "http://core"};
    // pick runs once, giving zero to three keys. Empty or blank ones are left out below, so fewer
    // may remain.
    for (std::size_t n = pick(3); n > 0; --n) {
      std::string key = randomText(6, false);
      if (key.find_first_not_of(" \t\r") != std::string::npos) config.Peripherals.push_back(key);
    }
    // One chance in 50, so about 100 of the 5000 records carry a line feed.
    const bool lineFeed = pick(49) == 0;
    if (lineFeed) {
      std::string* fields[] = {&config.ConnectionString, &config.QuorvelId, &config.Identifier,
                               &config.ActivationCode, &config.Token};
      std::string* field = fields[pick(4)];
      // The position may equal the size, which puts the line feed at the very end.
      field->insert(pick(field->size()), "\n");
    }
    auto content = FormatConfigFile(config);
    if (!content) {
      // A refusal is allowed here, as some random values fit no form; the lower bound on written
      // at the end keeps a writer that refuses too much from passing.
      ++refused;
      continue;
    }
    // Reaching this line means that the writer accepted the record, which it must not do with a
    // line feed in it.
    ASSERT_FALSE(lineFeed) << *content;
    ++written;
    auto back = readBack(*content);
    ASSERT_TRUE(back) << *content;
    ASSERT_EQ(*back, config) << *content;
    // Reading back alone would also pass if every value were quoted, so plain tokens are looked up
    // in their bare form.
    if (!config.Token.empty() && isPlain(config.Token)) {
      EXPECT_NE(content->find("\nQUORVEL_TOKEN=" + config.Token + "\n"), std::string::npos)
          << *content;
    }
    if (i % 100 == 0) {  // now and then through the real files
      ASSERT_TRUE(WriteConfig(config, dir.Path()));
      // Left empty, so that the values loaded next come from quorvel.conf alone.
      dir.WriteFile(".env", "");
      Environment env;
      ASSERT_TRUE(LoadEnvFiles(env, dir.Path()));
      env["QUORVEL_CORE_API_URL"] = "http://core";
      ASSERT_EQ(BindConfig(env).value(), config);
    }
  }
  // Besides line feeds only rare values (such as '#') fit neither form.
  EXPECT_GT(written, 4000);
  // Puts both counts into the test report, where a shift between written and refused can be seen.
  RecordProperty("written", written);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace quorvel::config
