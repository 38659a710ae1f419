// The reply memory of the command servers: which requests it answers, its file across
// restarts, its bound, and what it does with a file it cannot trust.

#include "broker/reply_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
  std::string Digest() const { return RequestDigest(correlationId, replyTo, body); }
};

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
    const auto found = memory.Find(c.request.Digest());
    EXPECT_EQ(found.has_value(), c.answered);
    if (found) {
      EXPECT_EQ(*found, "OK");
    }
  }
}

TEST(ReplyMemory, FileKeepsRepliesAcrossARestartWithoutBodiesOrIds) {
  TempDir dir;
  const auto file = ReplyMemoryFile(dir.Path(), "box-1-04b8-0202");
  EXPECT_EQ(file.parent_path(), dir.Path());
  EXPECT_EQ(file.filename().string().rfind("quorvel-replies-", 0), 0u);
  EXPECT_NE(ReplyMemoryFile(dir.Path(), "box-1-06e5-0001"), file);
  // A hostile queue name makes no path of its own.
  EXPECT_EQ(ReplyMemoryFile(dir.Path(), "../../etc/passwd").parent_path(), dir.Path());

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
    const auto found = restarted.Find(request.Digest());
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
  const auto file = ReplyMemoryFile(dir.Path(), "q");
  const auto digest = [](int n) { return RequestDigest(std::to_string(n), "r", "print"); };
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
    EXPECT_EQ(m->Find(digest(3)), "OK 3 again");
    EXPECT_EQ(m->Find(digest(5)), "OK 5");
    EXPECT_EQ(m->Find(digest(6)), "OK 6");
  }
  EXPECT_LE(dir.ReadFile(file.filename()).size(), 3u * 100 + 200) << "the file is bounded too";

  // A file written with a larger bound is cut to the newest on reading.
  ReplyMemory smaller("q", file, 2);
  smaller.Load();
  EXPECT_EQ(smaller.Size(), 2u);
  EXPECT_FALSE(smaller.Find(digest(5)));
  EXPECT_TRUE(smaller.Find(digest(3)));
  EXPECT_TRUE(smaller.Find(digest(6)));
}

TEST(ReplyMemory, AFileThatCannotBeTrustedIsForgottenOnceAndReplaced) {
  ReplyMemory source("q");
  ASSERT_TRUE(source.Remember(RequestDigest("1", "r", "a"), "OK"));
  ASSERT_TRUE(source.Remember(RequestDigest("2", "r", "b"), "NOT OK"));
  const std::string good = source.Serialize();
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
    const auto file = ReplyMemoryFile(dir.Path(), "q");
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
    ASSERT_TRUE(memory.Remember(RequestDigest("3", "r", "c"), "OK"));
    ReplyMemory again("q", file);
    again.Load();
    EXPECT_EQ(again.Size(), 1u);
  }

  // The good file itself reads, and a missing file is an empty memory without a word.
  TempDir dir;
  const auto file = ReplyMemoryFile(dir.Path(), "q");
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

TEST(ReplyMemory, AFailedWriteIsAnErrorAndTheReplyStaysRemembered) {
  TempDir dir;
  // The file's folder is gone: the write fails.
  ReplyMemory memory("q", dir.Path() / "gone" / "quorvel-replies-x");
  const Status kept = memory.Remember(RequestDigest("1", "r", "a"), "OK");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().Text().find("gone"), std::string::npos) << kept.error().Text();
  EXPECT_EQ(memory.Find(RequestDigest("1", "r", "a")), "OK");
}

}  // namespace
}  // namespace quorvel::broker::detail

namespace quorvel::broker::detail {
namespace {

// The time a SIGKILL can fall between the end of a print and its reply memory being on disk:
// one Remember with a full memory. A figure for docs/reliability.md, not a check:
//   build/tests/broker/broker_unit_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*MeasureTheWindow*'
TEST(ReplyMemory, DISABLED_MeasureTheWindowBetweenPrintAndMemory) {
  TempDir dir;
  ReplyMemory memory("q", ReplyMemoryFile(dir.Path(), "q"));
  std::vector<double> ms;
  for (int n = 0; n < static_cast<int>(kReplyMemoryCapacity) + 200; ++n) {
    const std::string digest = RequestDigest(std::to_string(n), "amq.gen-replies", "receipt");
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
