// The reply memory of the command servers: which requests it answers, its file across
// restarts, its bound, and what it does with a file it cannot trust.

#include "broker/reply_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::broker::detail {
namespace {

using test::LogCapture;
using test::TempDir;

struct Req {
  std::string correlationId, replyTo, body;
  std::string Digest() const { return requestDigest(correlationId, replyTo, body); }
};

// The kept reply of a request; none when unknown or only started.
std::optional<std::string> replyOf(const ReplyMemory& memory, const std::string& digest) {
  const auto found = memory.Find(digest);
  return found ? found->reply : std::nullopt;
}

const Req kHandled{"order-1001", "amq.gen-replies", std::string("\x1b@receipt 12.50\n", 17)};

TEST(ReplyMemory, AnswersOnlyTheVeryRequestThatWasHandled) {
  struct Case {
    const char* what;
    Req request;
    bool answered;
  };
  const std::string body = kHandled.body;
  const Case cases[] = {
      {"the same request", kHandled, true},
      {"reused correlation id, other body",
       {"order-1001", "amq.gen-replies", "other receipt"},
       false},
      {"body one byte longer", {"order-1001", "amq.gen-replies", body + "\n"}, false},
      {"body cut short", {"order-1001", "amq.gen-replies", body.substr(0, body.size() - 1)}, false},
      {"empty body", {"order-1001", "amq.gen-replies", ""}, false},
      {"another reply-to", {"order-1001", "amq.gen-other", body}, false},
      {"no reply-to", {"order-1001", "", body}, false},
      {"another correlation id", {"order-1002", "amq.gen-replies", body}, false},
      // Fields moved across their borders must not look alike.
      {"correlation id running into reply-to", {"order-1001amq.gen-", "replies", body}, false},
      {"reply-to running into body", {"order-1001", "amq.gen-replies\x1b@", body.substr(2)}, false},
  };
  ReplyMemory memory("q");
  ASSERT_TRUE(memory.Remember(kHandled.Digest(), "OK"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = replyOf(memory, c.request.Digest());
    EXPECT_EQ(found.has_value(), c.answered);
    if (found) {
      EXPECT_EQ(*found, "OK");
    }
  }
  // A message id is a key of its own: neither the correlation id nor a request digest's fields
  // stand for it, and a handled message id answers whatever comes with it.
  EXPECT_FALSE(memory.Find(messageIdDigest("order-1001")));
  EXPECT_NE(messageIdDigest(""), requestDigest("", "", ""));
  EXPECT_NE(messageIdDigest("a"), messageIdDigest("b"));
  ASSERT_TRUE(memory.Remember(messageIdDigest("job-77"), "NOT OK"));
  EXPECT_EQ(replyOf(memory, messageIdDigest("job-77")), "NOT OK");
  EXPECT_EQ(replyOf(memory, kHandled.Digest()), "OK");
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(ReplyMemory, FileKeepsRepliesAcrossARestartWithoutBodiesOrIds) {
  TempDir dir;
  const auto file = replyMemoryFile(dir.Path(), "box-1-04b8-0202");
  EXPECT_EQ(file.parent_path(), dir.Path());
  EXPECT_EQ(file.filename().string().rfind("quorvel-replies-", 0), 0u);
  EXPECT_NE(replyMemoryFile(dir.Path(), "box-1-06e5-0001"), file);
  // A hostile queue name makes no path of its own.
  EXPECT_EQ(replyMemoryFile(dir.Path(), "../../etc/passwd").parent_path(), dir.Path());

  const std::vector<std::pair<Req, std::string>> handled{
      {kHandled, "OK"},
      {{"7", "amq.gen-replies", "status"}, "closed"},
      {{"8", "amq.gen-replies", "open"}, ""},  // an empty reply is a reply too
      {{"9", "replies", "version"}, "v.2.0.0\n"},
      {{"10", "replies", "binary"}, std::string("\0\xff\n-", 4)},
  };
  {
    ReplyMemory memory("box-1-04b8-0202", file);
    memory.Load();
    for (const auto& [request, reply] : handled)
      ASSERT_TRUE(memory.Remember(request.Digest(), reply));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string content = dir.ReadFile(file.filename());
  for (const auto& needle : {std::string("receipt"), std::string("order-1001"),
                             std::string("72656365697074") /* "receipt" in hex */}) {
    EXPECT_EQ(content.find(needle), std::string::npos) << needle << " in\n" << content;
  }

  LogCapture log;
  ReplyMemory restarted("box-1-04b8-0202", file);
  restarted.Load();
  EXPECT_EQ(restarted.Size(), handled.size());
  for (const auto& [request, reply] : handled) {
    const auto found = replyOf(restarted, request.Digest());
    ASSERT_TRUE(found) << request.body;
    EXPECT_EQ(*found, reply);
  }
  EXPECT_EQ(log.Text(), "") << "a good file is read silently";

  // Another queue's server does not take this file for its own.
  ReplyMemory other("box-1-06e5-0001", file);
  other.Load();
  EXPECT_EQ(other.Size(), 0u);
  EXPECT_TRUE(log.Contains("Forgetting the handled requests of box-1-06e5-0001: "));
}

TEST(ReplyMemory, KeepsTheNewestRequestsUpToItsBound) {
  TempDir dir;
  const auto file = replyMemoryFile(dir.Path(), "q");
  const auto digest = [](int n) { return requestDigest(std::to_string(n), "r", "print"); };
  ReplyMemory memory("q", file, 3);
  for (int n = 1; n <= 5; ++n)
    ASSERT_TRUE(memory.Remember(digest(n), "OK " + std::to_string(n)));
  // Request 3 handled again (sent anew): the newest now, so 4 is the oldest.
  ASSERT_TRUE(memory.Remember(digest(3), "OK 3 again"));
  ASSERT_TRUE(memory.Remember(digest(6), "OK 6"));

  ReplyMemory restarted("q", file, 3);
  restarted.Load();
  for (ReplyMemory* m : {&memory, &restarted}) {
    EXPECT_EQ(m->Size(), 3u);
    for (int gone : {1, 2, 4})
      EXPECT_FALSE(m->Find(digest(gone))) << gone;
    EXPECT_EQ(replyOf(*m, digest(3)), "OK 3 again");
    EXPECT_EQ(replyOf(*m, digest(5)), "OK 5");
    EXPECT_EQ(replyOf(*m, digest(6)), "OK 6");
  }
  EXPECT_LE(dir.ReadFile(file.filename()).size(), kJournalRecordsPerRequest * 3u * 100 + 200)
      << "the file is bounded too";

  // A file written with a larger bound is cut to the newest on reading.
  ReplyMemory smaller("q", file, 2);
  smaller.Load();
  EXPECT_EQ(smaller.Size(), 2u);
  EXPECT_FALSE(smaller.Find(digest(5)));
  EXPECT_TRUE(smaller.Find(digest(3)));
  EXPECT_TRUE(smaller.Find(digest(6)));
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(ReplyMemory, AFileThatCannotBeTrustedIsForgottenOnceAndReplaced) {
  ReplyMemory source("q");
  ASSERT_TRUE(source.Remember(requestDigest("1", "r", "a"), "OK"));
  ASSERT_TRUE(source.Remember(requestDigest("2", "r", "b"), "NOT OK"));
  const std::string good = source.SerializeWhole();
  const auto flip = [&](std::size_t at) {
    std::string bad = good;
    bad[at] = bad[at] == '0' ? '1' : '0';
    return bad;
  };
  const std::size_t firstEntry = good.find('\n') + 1;
  const std::size_t endLine = good.rfind("end ");

  struct Case {
    const char* what;
    std::string content;  // empty with `directory`: a directory in the file's place
    bool directory = false;
  };
  const std::vector<Case> cases{
      {"empty file", ""},
      {"garbage", "not a reply memory\n"},
      {"cut before the end line", good.substr(0, endLine)},
      {"cut inside the end line", good.substr(0, good.size() - 5)},
      {"last line feed missing", good.substr(0, good.size() - 1)},
      {"a digit of a request changed", flip(firstEntry + 3)},
      {"a digit of a reply changed", flip(good.find(' ', firstEntry) + 2)},
      {"a digit of the checksum changed", flip(good.size() - 3)},
      {"wrong count", good.substr(0, endLine) + "end 3" + good.substr(endLine + 5)},
      {"data after the end line", good + "x\n"},
      {"another format version", "quorvel-replies 2" + good.substr(17)},
      {"a directory", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = replyMemoryFile(dir.Path(), "q");
    if (c.directory) {
      std::filesystem::create_directory(file);
    } else {
      dir.WriteFile(file.filename(), c.content);
    }
    LogCapture log;
    ReplyMemory memory("q", file);
    memory.Load();
    EXPECT_EQ(memory.Size(), 0u);
    const std::string text = log.Text();
    // The line names the queue, then the file (after what failed on it: "read FILE: ...").
    const auto forgetting = text.find("Forgetting the handled requests of q: ");
    ASSERT_NE(forgetting, std::string::npos) << text;
    EXPECT_NE(text.find(file.string() + ": ", forgetting), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    if (c.directory) continue;
    // The next handled request replaces the file with a good one.
    ASSERT_TRUE(memory.Remember(requestDigest("3", "r", "c"), "OK"));
    ReplyMemory again("q", file);
    again.Load();
    EXPECT_EQ(again.Size(), 1u);
  }

  // The good file itself reads, and a missing file is an empty memory without a word.
  TempDir dir;
  const auto file = replyMemoryFile(dir.Path(), "q");
  LogCapture log;
  ReplyMemory missing("q", file);
  missing.Load();
  EXPECT_EQ(missing.Size(), 0u);
  dir.WriteFile(file.filename(), good);
  ReplyMemory read("q", file);
  read.Load();
  EXPECT_EQ(read.Size(), 2u);
  EXPECT_EQ(log.Text(), "");
}

// The journal's lines after its first one.
std::vector<std::string> journalRecords(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t at = content.find('\n') + 1;
  while (at < content.size()) {
    const std::size_t end = content.find('\n', at);
    lines.push_back(content.substr(at, end - at));
    at = end == std::string::npos ? content.size() : end + 1;
  }
  return lines;
}

TEST(ReplyMemory, KeepsEachStepAsOneSmallRecordAndCompactsPastItsBound) {
  TempDir dir;
  const auto file = replyMemoryFile(dir.Path(), "q");
  const auto digest = [](int n) { return requestDigest(std::to_string(n), "r", "print"); };
  ReplyMemory memory("q", file, 3);
  memory.Load();
  ASSERT_TRUE(memory.Start(digest(1)));
  const std::size_t afterStart = dir.ReadFile(file.filename()).size();
  ASSERT_TRUE(memory.Remember(digest(1), "OK"));
  ASSERT_TRUE(memory.Start(digest(2)));  // the daemon ends here, in the middle of a print
  const std::string content = dir.ReadFile(file.filename());
  EXPECT_EQ(content.rfind("quorvel-journal 1 71 ", 0), 0u) << content;
  const auto records = journalRecords(content);
  ASSERT_EQ(records.size(), 3u) << content;
  EXPECT_EQ(records[0].rfind("s " + digest(1) + " ", 0), 0u);
  EXPECT_EQ(records[1].rfind("r " + digest(1) + " 4f4b ", 0), 0u);
  EXPECT_EQ(records[2].rfind("s " + digest(2) + " ", 0), 0u);
  EXPECT_LT(content.size() - afterStart, 2 * 100u) << "one small record per step";

  {
    ReplyMemory restarted("q", file, 3);
    restarted.Load();
    EXPECT_EQ(replyOf(restarted, digest(1)), "OK");
    const auto started = restarted.Find(digest(2));
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->reply) << "started, its outcome unknown";
  }

  // Past its bound (4 records per remembered request) the journal is compacted to one record
  // per request, the newest 3.
  std::size_t most = 0;
  for (int n = 3; n <= 12; ++n) {
    ASSERT_TRUE(memory.Start(digest(n)));
    most = std::max(most, memory.JournalRecords());
    ASSERT_TRUE(memory.Remember(digest(n), "OK " + std::to_string(n)));
    most = std::max(most, memory.JournalRecords());
  }
  EXPECT_EQ(most, kJournalRecordsPerRequest * 3);
  ReplyMemory restarted("q", file, 3);
  restarted.Load();
  EXPECT_EQ(restarted.Size(), 3u);
  for (int n : {10, 11, 12})
    EXPECT_EQ(replyOf(restarted, digest(n)), "OK " + std::to_string(n));
  EXPECT_LE(restarted.JournalRecords(), kJournalRecordsPerRequest * 3);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(ReplyMemory, AJournalCutOffInItsLastRecordIsReadWithoutIt) {
  TempDir sourceDir;
  const auto sourceFile = replyMemoryFile(sourceDir.Path(), "q");
  {
    ReplyMemory memory("q", sourceFile);
    ASSERT_TRUE(memory.Remember(requestDigest("1", "r", "a"), "OK"));
    ASSERT_TRUE(memory.Start(requestDigest("2", "r", "b")));
    ASSERT_TRUE(memory.Remember(requestDigest("2", "r", "b"), "NOT OK"));
  }
  const std::string good = sourceDir.ReadFile(sourceFile.filename());
  const std::size_t lastStart = good.rfind('\n', good.size() - 2) + 1;
  const auto flipped = [&](std::size_t at) {
    std::string bad = good;
    bad[at] = bad[at] == '0' ? '1' : '0';
    return bad;
  };

  struct Case {
    const char* what;
    std::string content;
    std::size_t kept;        // requests read back
    bool replied;            // the last one's reply was read (else only its start)
    bool forgotten = false;  // logged, memory empty
  };
  const std::vector<Case> cases{
      {"whole", good, 2, true},
      {"last line feed missing", good.substr(0, good.size() - 1), 2, false},
      {"cut in the middle of the last record", good.substr(0, lastStart + 30), 2, false},
      {"cut one byte into the last record", good.substr(0, lastStart + 1), 2, false},
      {"a digit of the last record changed", flipped(lastStart + 5), 2, false},
      {"a block of zeros after the end", good + std::string(512, '\0'), 2, true},
      {"half a record after the end", good + "r 00", 2, true},
      {"a digit of an earlier record changed", flipped(good.find('\n') + 5), 0, false, true},
      {"a cut-off record followed by another",
       good.substr(0, lastStart + 30) + "\n" + good.substr(lastStart), 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = replyMemoryFile(dir.Path(), "q");
    dir.WriteFile(file.filename(), c.content);
    LogCapture log;
    {
      ReplyMemory memory("q", file);
      memory.Load();
      EXPECT_EQ(memory.Size(), c.kept);
      EXPECT_EQ(log.Contains("Forgetting the handled requests of q: "), c.forgotten) << log.Text();
      if (c.kept > 0) {
        EXPECT_EQ(replyOf(memory, requestDigest("1", "r", "a")), "OK");
        const auto last = memory.Find(requestDigest("2", "r", "b"));
        ASSERT_TRUE(last);
        EXPECT_EQ(last->reply, c.replied ? std::optional<std::string>("NOT OK") : std::nullopt);
      }
      // The next step lands on a sound journal, whatever the tail was.
      ASSERT_TRUE(memory.Remember(requestDigest("3", "r", "c"), "OK 3"));
    }
    LogCapture again;
    ReplyMemory restarted("q", file);
    restarted.Load();
    EXPECT_EQ(restarted.Size(), c.kept + 1);
    EXPECT_EQ(replyOf(restarted, requestDigest("3", "r", "c")), "OK 3");
    EXPECT_EQ(again.Text(), "");
  }
}

TEST(ReplyMemory, AnOlderMemoryFileIsReadOnceAndItsRequestsKept) {
  ReplyMemory source("q");
  ASSERT_TRUE(source.Remember(requestDigest("1", "r", "a"), "OK"));
  ASSERT_TRUE(source.Remember(requestDigest("2", "r", "b"), ""));
  TempDir dir;
  const auto file = replyMemoryFile(dir.Path(), "q");
  dir.WriteFile(file.filename(), source.SerializeWhole());

  LogCapture log;
  {
    ReplyMemory memory("q", file);
    memory.Load();
    EXPECT_EQ(memory.Size(), 2u);
    EXPECT_EQ(dir.ReadFile(file.filename()).rfind("quorvel-journal 1 ", 0), 0u)
        << "replaced by a journal at once";
    ASSERT_TRUE(memory.Remember(requestDigest("3", "r", "c"), "OK 3"));
  }
  ReplyMemory restarted("q", file);
  restarted.Load();
  EXPECT_EQ(restarted.Size(), 3u);
  EXPECT_EQ(replyOf(restarted, requestDigest("1", "r", "a")), "OK");
  EXPECT_EQ(replyOf(restarted, requestDigest("2", "r", "b")), "");
  EXPECT_EQ(replyOf(restarted, requestDigest("3", "r", "c")), "OK 3");
  EXPECT_EQ(log.Text(), "");
}

TEST(ReplyMemory, AFailedWriteIsAnErrorAndTheReplyStaysRemembered) {
  TempDir dir;
  // The file's folder is gone: the write fails.
  ReplyMemory memory("q", dir.Path() / "gone" / "quorvel-replies-x");
  const Status kept = memory.Remember(requestDigest("1", "r", "a"), "OK");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().Text().find("gone"), std::string::npos) << kept.error().Text();
  EXPECT_EQ(replyOf(memory, requestDigest("1", "r", "a")), "OK");
}

}  // namespace
}  // namespace quorvel::broker::detail

namespace quorvel::broker::detail {
namespace {

// The time between the end of a print and its reply being on disk (one Remember with a full
// memory): a SIGKILL in it gives the request an unknown outcome ("NOT OK" after the restart)
// rather than a second print. A figure for docs/reliability.md, not a check:
//   build/tests/broker/broker_unit_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*MeasureTheWindow*'
TEST(ReplyMemory, DISABLED_MeasureTheWindowBetweenPrintAndMemory) {
  TempDir dir;
  ReplyMemory memory("q", replyMemoryFile(dir.Path(), "q"));
  std::vector<double> ms;
  for (int n = 0; n < static_cast<int>(kReplyMemoryCapacity) + 1200; ++n) {
    const std::string digest = requestDigest(std::to_string(n), "amq.gen-replies", "receipt");
    ASSERT_TRUE(memory.Start(digest));  // as for a print, before its first byte
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(memory.Remember(digest, "OK"));
    if (n >= static_cast<int>(kReplyMemoryCapacity)) {
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "reply memory write with %zu requests (%s): median %.2f ms, 90%% %.2f ms, max %.2f ms\n",
      kReplyMemoryCapacity, dir.Path().c_str(), ms[ms.size() / 2], ms[ms.size() * 9 / 10],
      ms.back());
}

}  // namespace
}  // namespace quorvel::broker::detail
