// A working directory that cannot be written (here a small tmpfs filled up) never multiplies the
// box: no box is created while its identity cannot be stored, and what a step learns when the
// write fails (the connection string, the token, a peripheral's key) is kept in memory, used at
// once (the client rebuilt with the token) and written when the disk has room again.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace quorvel::test {
namespace {

// A tmpfs of `kib` KiB over `dir` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, int kib) : dir_(dir) {
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

  // Fills what is left with one file; gives whether the disk is full now.
  bool Fill() const {
    std::ofstream filler(dir_ / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    for (int i = 0; i < 100000 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
    }
    std::ofstream probe(dir_ / "probe", std::ios::binary);
    const bool full = !(probe << block << std::flush);
    probe.close();
    std::filesystem::remove(dir_ / "probe");
    return full;
  }
  void Free() const { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

class FullDisk : public BoxFixture {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_F(FullDisk, CreatesNoBoxKeepsWhatItLearntAndWritesItOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Backend backend({"--connection-string", Broker().amqpUrl});
  const auto box = dir_.Path() / "box";
  SmallDisk disk(box, 256);
  ASSERT_TRUE(disk.Mounted()) << std::strerror(errno);
  Daemon daemon(dir_, backend);  // writes ".env" into the tmpfs
  allow("06e5:0001\n");
  // The box was set up before the disk filled: its (empty) configuration is there.
  dir_.WriteFile("box/quorvel.conf",
                 "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=\n"
                 "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n");
  const auto run = dir_.Path() / "run";
  std::filesystem::create_directories(run);
  daemon.SetEnv("RUNTIME_DIRECTORY", run.string());
  const auto snapshot = [&] { return nlohmann::json::parse(ReadFile(run / "status.json")); };
  ASSERT_TRUE(disk.Fill());

  // Started again and again, as systemd would: no box, each run saying why once.
  for (std::size_t start = 1; start <= 3; ++start) {
    daemon.Start({"cash-drawer"});
    ASSERT_TRUE(daemon.WaitForLog("creating no box until it can be stored", 20s, start))
        << daemon.Log();
    std::this_thread::sleep_for(1500ms);  // a few cycles
    EXPECT_EQ(daemon.CountInLog("creating no box until it can be stored"), start) << daemon.Log();
    daemon.Kill();
  }
  EXPECT_EQ(backend.State()["requests"].value("PostQuorvels", 0), 0);

  daemon.Start({"cash-drawer"});
  ASSERT_TRUE(daemon.WaitForLog("creating no box until it can be stored", 20s, 4)) << daemon.Log();
  // This run's snapshot, not the one the last run left.
  ASSERT_TRUE(Eventually([&] {
    const std::string text = ReadFile(run / "status.json");
    if (text.empty()) return false;
    const auto now = nlohmann::json::parse(text, nullptr, false);
    return !now.is_discarded() && now["process"]["pid"] == daemon.DaemonPid() &&
           now["configFile"]["writable"] == false;
  })) << daemon.Log();
  EXPECT_NE(snapshot()["configFile"]["lastError"].get<std::string>().find("No space left"),
            std::string::npos)
      << snapshot().dump(2);

  // Room again: one box, stored.
  disk.Free();
  ASSERT_TRUE(daemon.WaitForLog("authorization_pending")) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("quorvel.conf can be written again")) << daemon.Log();
  ASSERT_EQ(backend.State()["requests"]["PostQuorvels"], 1);
  const std::string uid = backend.Box()["quorvelUid"];
  EXPECT_NE(conf().find("QUORVEL_QUORVEL_ID=" + uid + "\n"), std::string::npos) << conf();

  // Full again while it is approved: the connection string and the token stay in memory, the
  // broker is dialled and the drawer registered with the new token, once.
  ASSERT_TRUE(disk.Fill());
  backend.Post("/dev/boxes/" + uid + "/approve");
  const std::string drawerQueue = uid + "-06e5-0001";
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue)) << daemon.Log();
  EXPECT_EQ(call(drawerQueue, "status"), "closed");
  std::this_thread::sleep_for(2s);  // several cycles
  EXPECT_EQ(backend.State()["requests"].value("Unauthorized", 0), 0) << "the old client was used";
  EXPECT_EQ(backend.Peripheral(drawerQueue)["posts"], 1) << "posted again: its key was lost";
  EXPECT_EQ(conf().find("QUORVEL_TOKEN=tok"), std::string::npos) << conf();
  EXPECT_EQ(snapshot()["configFile"]["unsaved"], true) << snapshot().dump(2);

  // Room again: everything it learnt is written; a restart serves without a new box.
  disk.Free();
  const std::string token = backend.Box()["quorvelToken"];
  ASSERT_TRUE(Eventually([&] {
    const std::string stored = conf();
    return stored.find("QUORVEL_TOKEN=" + token + "\n") != std::string::npos &&
           stored.find("QUORVEL_PERIPHERALS=06e50001\n") != std::string::npos &&
           stored.find("QUORVEL_CONNECTION_STRING=" + Broker().amqpUrl + "\n") != std::string::npos;
  })) << conf();
  daemon.Kill();
  daemon.Start({"cash-drawer"});
  ASSERT_TRUE(daemon.WaitForLog("Open queue: " + drawerQueue, 20s, 2)) << daemon.Log();
  EXPECT_EQ(backend.State()["requests"]["PostQuorvels"], 1);
  EXPECT_EQ(backend.Peripheral(drawerQueue)["posts"], 1);
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
}

// A print whose start record the disk does not take is refused ("NOT OK", nothing sent): run
// without it, a crash would leave no trace of it and its retry would print it again. What the
// memory could not write waits in memory, in order, and is written once the disk has room.
TEST_F(FullDisk, APrintIsNeverRunWithoutItsStartRecordAndNothingPrintsTwice) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  const auto box = dir_.Path() / "box";
  SmallDisk disk(box, 256);
  ASSERT_TRUE(disk.Mounted()) << std::strerror(errno);
  Daemon daemon(dir_, backend);
  allow("04b8:0202\n");
  std::string queue;
  const auto start = [&](size_t runs) {
    daemon.Start({"receipt-printer"});
    ASSERT_TRUE(daemon.WaitForLog("Open queue: ", 30s, 2 * runs)) << daemon.Log();
    queue = std::string(backend.Box()["quorvelUid"]) + "-04b8-0202";
    ASSERT_TRUE(daemon.WaitForLog("Open queue: " + queue, 20s, runs)) << daemon.Log();
  };
  const auto send = [&](const std::string& job, const std::string& tryId) {
    RequestClient::Request request{queue, "paper for " + job + "\n", tryId};
    request.messageId = job;
    ASSERT_TRUE(client_->Send(request));
  };
  // The replies to `count` requests, by correlation id.
  const auto replies = [&](size_t count) {
    std::map<std::string, std::string> bodies;
    while (bodies.size() < count) {
      auto reply = client_->NextReply(20s);
      if (!reply) {
        ADD_FAILURE() << reply.error().Text() << daemon.Log();
        break;
      }
      bodies[reply->correlationId.value_or("")] = reply->body;
    }
    return bodies;
  };
  std::map<std::string, int> printed;  // every run's paper
  const auto collect = [&] {
    for (const auto& write : daemon.Writes("2"))
      ++printed[write];
  };
  const auto job = [](int n) { return "job-" + std::to_string(n); };

  start(1);
  for (int n = 0; n < 5; ++n)
    send(job(n), "a" + std::to_string(n));
  for (const auto& [id, body] : replies(5))
    EXPECT_EQ(body, "OK") << id;

  // Full: the journal's last block takes a few more records, then every print is refused.
  ASSERT_TRUE(disk.Fill());
  for (int n = 5; n < 40; ++n)
    send(job(n), "b" + std::to_string(n));
  size_t refused = 0;
  for (const auto& [id, body] : replies(35))
    refused += body == "NOT OK";
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(daemon.CountInLog("Failed to remember a handled request"), 1u) << daemon.Log();
  EXPECT_EQ(daemon.Writes("2").size(), 5u + 35u - refused) << "a refused print was sent";

  // Room again, no request coming: the steps that waited are written, in order.
  disk.Free();
  EXPECT_TRUE(daemon.WaitForLog("The handled requests of " + queue + " are on disk again", 10s))
      << daemon.Log();
  // Full again, and the power goes with jobs coming.
  ASSERT_TRUE(disk.Fill());
  for (int n = 40; n < 60; ++n)
    send(job(n), "c" + std::to_string(n));
  (void)replies(20);
  collect();
  daemon.Kill();
  disk.Free();

  // Every job sent again after the restart: each on paper once, the refused ones now.
  start(2);
  for (int n = 0; n < 60; ++n)
    send(job(n), "d" + std::to_string(n));
  std::map<std::string, size_t> answers;
  for (const auto& [id, body] : replies(60))
    ++answers[body];
  collect();
  for (const auto& [paper, times] : printed)
    EXPECT_EQ(times, 1) << paper;
  EXPECT_EQ(printed.size() + answers["NOT OK"], 60u) << "a job neither printed nor unknown";
  daemon.Interrupt();
  EXPECT_EQ(daemon.WaitExit(15s), 0) << daemon.Log();
}

}  // namespace
}  // namespace quorvel::test
