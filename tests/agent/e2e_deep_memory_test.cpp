// The reply memory as deep as the work and as sound as its disk, through the daemon's own ends:
// a queue deeper than any count of requests, each retried, prints each job once; a journal
// damaged on disk keeps every record whose check holds; a journal, status snapshot or lock file
// that is no regular file (a link, a FIFO) is never opened through and never blocks the daemon.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker.hpp"
#include "broker/testing.hpp"
#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

// The one reply memory file in `box` ("quorvel-replies-" and 16 hex digits of the SHA-256 of the
// queue name), while a printer is the only peripheral that changed something.
std::filesystem::path journalOf(const std::filesystem::path& box) {
  for (const auto& entry : std::filesystem::directory_iterator(box)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quorvel-replies-") && name.find('.') == std::string::npos) {
      return entry.path();
    }
  }
  return {};
}

class DeepMemory : public BoxFixture {
 protected:
  void SetUp() override {
    BoxFixture::SetUp();
    allow("04b8:0202\n06e5:0001\n");
  }

  // `opened`: the "Open queue" lines of the runs before this one.
  void start(Daemon& daemon, const Backend& backend, size_t runs = 1,
             const std::vector<std::string>& plug = {"receipt-printer"}, size_t opened = 0) {
    daemon.Start(plug);
    ASSERT_TRUE(daemon.WaitForLog("Open queue: ", 30s,
                                  (opened ? opened : 2 * (runs - 1)) + plug.size() + 1))
        << daemon.Log();
    uid_ = backend.Box()["quorvelUid"];
    ASSERT_TRUE(daemon.WaitForLog("Open queue: " + printerQueue(), 20s, runs)) << daemon.Log();
  }
  std::string printerQueue() const { return uid_ + "-04b8-0202"; }
  std::filesystem::path box() const { return dir_.Path() / "box"; }

  void sendJob(const std::string& messageId, const std::string& correlationId,
               const std::string& body) {
    RequestClient::Request request{printerQueue(), body, correlationId};
    request.messageId = messageId;
    ASSERT_TRUE(client_->Send(request));
  }
  // The bodies of the next `count` replies, by correlation id.
  std::map<std::string, std::string> replies(size_t count) {
    std::map<std::string, std::string> bodies;
    while (bodies.size() < count) {
      auto reply = client_->NextReply(20s);
      if (!reply) {
        ADD_FAILURE() << "after " << bodies.size() << " replies: " << reply.error().Text();
        break;
      }
      bodies[reply->correlationId.value_or("")] = reply->body;
    }
    return bodies;
  }
  bool queueSettled() {
    auto info = DescribeQueue(printerQueue());
    return info && info->messagesReady == 0 && info->messagesUnacknowledged == 0;
  }
  // Sends `jobs` jobs named `prefix`-N and waits for all their replies ("OK").
  void printJobs(const std::string& prefix, int jobs) {
    for (int n = 0; n < jobs; ++n)
      sendJob(prefix + std::to_string(n), prefix + "try1-" + std::to_string(n),
              prefix + " receipt " + std::to_string(n) + "\n");
    const auto got = replies(jobs);
    for (const auto& [id, body] : got)
      EXPECT_EQ(body, "OK") << id;
  }
  // Retries every job named `prefix`-N; gives how many replies said each body.
  std::map<std::string, size_t> retryJobs(const std::string& prefix, int jobs) {
    for (int n = 0; n < jobs; ++n)
      sendJob(prefix + std::to_string(n), prefix + "try2-" + std::to_string(n),
              prefix + " receipt " + std::to_string(n) + "\n");
    std::map<std::string, size_t> bodies;
    for (const auto& [id, body] : replies(jobs))
      ++bodies[body];
    return bodies;
  }
  // How the daemon (which runs in the box directory) names a file of it in its log.
  static std::string logged(const std::filesystem::path& file) {
    return "./" + file.filename().string();
  }

  std::string uid_;
};

// A queue far deeper than the old memory's 300 requests: every retry finds its job.
TEST_F(DeepMemory, TwoThousandJobsQueuedWhileAwayEachRetriedOncePrintOnceEach) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  start(daemon, backend);
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();

  // The box is away: the shop's jobs wait in the queue, and the requester retries each one
  // (same message id, a new correlation id) before the box is back.
  constexpr int kJobs = 2000;
  for (int n = 0; n < kJobs; ++n)
    sendJob("job-" + std::to_string(n), "try1-" + std::to_string(n), "r" + std::to_string(n));
  for (int n = 0; n < kJobs; ++n)
    sendJob("job-" + std::to_string(n), "try2-" + std::to_string(n), "r" + std::to_string(n));

  start(daemon, backend, 2);
  const auto got = replies(2 * kJobs);
  EXPECT_EQ(got.size(), 2u * kJobs);
  size_t ok = 0;
  for (const auto& [id, body] : got)
    ok += body == "OK";
  EXPECT_EQ(ok, 2u * kJobs);
  ASSERT_TRUE(Eventually([&] { return queueSettled(); })) << daemon.Log();
  const auto writes = daemon.Writes("2");
  std::multiset<std::string> printed(writes.begin(), writes.end());
  EXPECT_EQ(printed.size(), static_cast<size_t>(kJobs)) << "printed again on a retry";
  for (int n = 0; n < kJobs; n += 97)
    EXPECT_EQ(printed.count(Hex("r" + std::to_string(n))), 1u) << n;
  EXPECT_EQ(daemon.CountInLog("Forgot "), 0u) << daemon.Log();
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DeepMemory, ADamagedJournalKeepsEveryRecordWhoseCheckHoldsAndPrintsNothingTwice) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
    size_t damaged;  // records: a job that lost its reply record keeps its start
  };
  const auto flipAt = [](double where) {
    return [where](const std::string& good) {
      std::string bad = good;
      const std::size_t at = static_cast<std::size_t>(good.size() * where);
      bad[at] = bad[at] == 'a' ? 'b' : 'a';
      return bad;
    };
  };
  const std::vector<Case> cases{
      {"a flipped byte in the middle", flipAt(0.5), 1},
      {"a flipped byte in each of two records",
       [&](const std::string& good) { return flipAt(0.7)(flipAt(0.3)(good)); }, 2},
      {"oversized: padded far past any memory",
       [](const std::string& good) { return good + std::string(40u << 20, '\0'); }, 0},
      {"cut in the middle, the rest after it",
       [](const std::string& good) {
         const std::size_t half = good.size() / 2;
         return good.substr(0, half) + "\n" + good.substr(half + 30);
       },
       2},
  };
  constexpr int kJobs = 20;
  size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "j" + std::to_string(runs) + "-";
    start(daemon, backend, ++runs);
    const size_t printedBefore = daemon.Writes("2").size();
    printJobs(prefix, kJobs);
    ASSERT_EQ(daemon.Writes("2").size(), printedBefore + kJobs);
    daemon.Interrupt();
    ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();

    const auto journal = journalOf(box());
    ASSERT_FALSE(journal.empty());
    const std::string good = ReadFile(journal);
    const std::string bad = c.damage(good);
    {
      std::ofstream out(journal, std::ios::binary | std::ios::trunc);
      out << bad;
    }
    start(daemon, backend, ++runs);
    EXPECT_EQ(daemon.CountInLog("Dropped "), runs / 2) << daemon.Log();
    // Each job is answered from the memory: "OK", or, where the damage took its reply record
    // and left its start, "NOT OK" (perhaps printed: never run again).
    auto answers = retryJobs(prefix, kJobs);
    EXPECT_GE(answers["OK"], kJobs - c.damaged) << daemon.Log();
    EXPECT_EQ(answers["OK"] + answers["NOT OK"], static_cast<size_t>(kJobs)) << daemon.Log();
    ASSERT_TRUE(Eventually([&] { return queueSettled(); })) << daemon.Log();
    EXPECT_EQ(daemon.Writes("2"), std::vector<std::string>{}) << "printed again";
    EXPECT_EQ(daemon.CountInLog("Forgetting the handled requests"), 0u) << daemon.Log();
    // The damaged file is there to look at, as it was found.
    size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(box()))
      if (entry.path().string().starts_with(journal.string() + ".damaged-")) {
        ++aside;
        std::filesystem::remove(entry.path());  // the next case's is the only one
      }
    EXPECT_EQ(aside, 1u);
    daemon.Interrupt();
    ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
  }

  // An empty journal holds nothing to keep: it is set aside, and the memory starts again.
  const auto journal = journalOf(box());
  { std::ofstream out(journal, std::ios::binary | std::ios::trunc); }
  start(daemon, backend, ++runs);
  EXPECT_TRUE(daemon.WaitForLog("Forgetting the handled requests of " + printerQueue() + ": " +
                                logged(journal) + ": empty; " + logged(journal) + " set aside as "))
      << daemon.Log();
  printJobs("fresh-", 3);
  EXPECT_EQ(retryJobs("fresh-", 3)["OK"], 3u);
  EXPECT_EQ(daemon.Writes("2").size(), 3u);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DeepMemory, OwnFilesThatAreLinksOrFifosAreNeverOpenedThroughAndBlockNothing) {
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  Daemon daemon(dir_, backend);
  const auto run = dir_.Path() / "run";
  std::filesystem::create_directories(run);
  daemon.SetEnv("RUNTIME_DIRECTORY", run.string());
  start(daemon, backend);
  printJobs("a-", 2);
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();

  // The printer's journal becomes a FIFO; the snapshot a link to a file of the test's own.
  const auto journal = journalOf(box());
  ASSERT_FALSE(journal.empty());
  std::filesystem::remove(journal);
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  const auto target = dir_.Path() / "someone-elses-file";
  dir_.WriteFile("someone-elses-file", "not the daemon's\n");
  std::filesystem::remove(run / "status.json");
  std::filesystem::create_symlink(target, run / "status.json");

  // The printer and the drawer plugged after it are served, each once.
  start(daemon, backend, 2, {"receipt-printer", "cash-drawer"}, 2);
  const std::string drawerQueue = uid_ + "-06e5-0001";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue)) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("Forgetting the handled requests of " + printerQueue() + ": open " +
                                logged(journal) + ": not a regular file; " + logged(journal) +
                                " set aside as " + logged(journal) + ".damaged-"))
      << daemon.Log();
  printJobs("b-", 2);
  EXPECT_EQ(call(drawerQueue, "open"), "OK");
  ASSERT_TRUE(Eventually([&] {
    struct stat info {};
    return ::lstat((run / "status.json").c_str(), &info) == 0 && S_ISREG(info.st_mode);
  })) << "the snapshot was not written in the link's place";
  EXPECT_EQ(dir_.ReadFile("someone-elses-file"), "not the daemon's\n");
  daemon.Interrupt();
  ASSERT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();

  // The journal becomes a link to a file of the test's own: read never, replaced never. (The
  // drawer has a journal of its own now.)
  std::filesystem::remove(journal);
  std::filesystem::create_symlink(target, journal);
  start(daemon, backend, 3, {"receipt-printer"}, 5);
  EXPECT_TRUE(daemon.WaitForLog("Forgetting the handled requests of " + printerQueue() + ": open " +
                                logged(journal) + ": Too many levels of symbolic links"))
      << daemon.Log();
  printJobs("c-", 2);
  EXPECT_EQ(retryJobs("c-", 2)["OK"], 2u);
  EXPECT_EQ(daemon.Writes("2").size(), 2u);
  EXPECT_EQ(dir_.ReadFile("someone-elses-file"), "not the daemon's\n");
  struct stat info {};
  ASSERT_EQ(::lstat(journal.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0);
}

// A lock file that cannot be taken for what it is ends the daemon as a held lock does: it may be
// a trap set beside a daemon that holds the directory.
// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(DeepMemory, AnOddLockFileEndsTheDaemonBeforeAnyRequest) {
  Backend backend({"--connection-string", Broker().amqpUrl});
  allow("");
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;
  };
  const auto target = dir_.Path() / "target";
  const std::vector<Case> cases{
      {"a link", [&](const auto& lock) { std::filesystem::create_symlink(target, lock); },
       "Too many levels of symbolic links"},
      {"a FIFO", [](const auto& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "not a regular file"},
      {"a directory", [](const auto& lock) { std::filesystem::create_directory(lock); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.WriteFile("target", "12\n");
    const auto lock = dir_.Path() / "box" / "quorvel.lock";
    std::filesystem::remove_all(lock);
    c.make(lock);
    Command daemon;
    daemon.argv = {QUORVEL_BINARY, "-v"};
    daemon.cwd = dir_.Path() / "box";
    daemon.env = {{"QUORVEL_TEST_CYCLE_MS", "400"}};
    Child run(std::move(daemon));
    ASSERT_EQ(run.WaitExit(10s), 1) << run.Log();
    EXPECT_NE(run.Log().find("The lock of the working directory cannot be taken: open "
                             "./quorvel.lock: " +
                             std::string(c.why) + "; this one ends"),
              std::string::npos)
        << run.Log();
    EXPECT_EQ(run.Log().find("Running quorvel version"), std::string::npos) << run.Log();
    EXPECT_EQ(dir_.ReadFile("target"), "12\n");
  }
  EXPECT_EQ(backend.State()["requests"].value("PostQuorvels", 0), 0);
  // A non-root daemon meets an unreadable lock file too.
  if (::geteuid() != 0) {
    const auto lock = dir_.Path() / "box" / "quorvel.lock";
    std::filesystem::remove_all(lock);
    dir_.WriteFile("box/quorvel.lock", "");
    ::chmod(lock.c_str(), 0);
    Command daemon;
    daemon.argv = {QUORVEL_BINARY, "-v"};
    daemon.cwd = dir_.Path() / "box";
    Child run(std::move(daemon));
    ASSERT_EQ(run.WaitExit(10s), 1) << run.Log();
    EXPECT_NE(run.Log().find("Permission denied; this one ends"), std::string::npos) << run.Log();
  }
}

}  // namespace
}  // namespace quorvel::test
