// Fault soak: commands flow to the box queue and to an emulated printer's queue while, at random
// moments, the broker force-closes the daemon's connection, the broker application stops and
// starts again, the back end stalls its next answer, the printer is unplugged and plugged in
// again, the daemon itself is killed (SIGKILL, as a power cut) or interrupted (SIGINT) and
// started again, an allowed cash drawer is plugged in whose node the daemon cannot open (a udev
// race) until it is mended a few seconds later, the broker runs short of memory for a while (its
// memory alarm: it stops reading from every connection that publishes, the daemon's and the
// requester's), and the back end's REST API goes down for a while (its process stopped: every
// request waits for the Core API client's 30 s limit). A stall or an outage longer than that fails
// the health check; the enrolled box goes on serving (a daemon that ends is started again 3 s
// later, as systemd does on a box). Passes when every confirmed request with a reply-to got its
// reply (more than one only when it was in flight across a connection fault or a restart: one per
// delivery), every reply is right for its command, no print reached the printer twice, the daemon
// ended only when it was killed or interrupted, and each of its processes kept its threads, file
// descriptors and resident memory bounded from its start to its end. Every fifth print is sent
// again 1.5 s later with its job's message id, as a requester's retry: it must get the first
// one's answer and never print again. A print in the printer when the daemon is killed is
// answered "NOT OK" (outcome unknown), never printed again.
//
// QUORVEL_SOAK_SECONDS (default 60) sets the length, QUORVEL_SOAK_SEED the fault schedule,
// QUORVEL_SOAK_FAULTS the kinds of fault (comma-separated, default all nine:
// close,restart,stall,unplug,kill,interrupt,alarm,outage,unopenable), QUORVEL_SOAK_STALL_SECONDS
// the length of a stall (40), QUORVEL_SOAK_ALARM_SECONDS the bounds of a memory alarm ("15-30"),
// QUORVEL_SOAK_OUTAGE_SECONDS the length of a back-end outage (60),
// QUORVEL_SOAK_REPORT a file for the figures (Markdown), QUORVEL_SOAK_RATE the requests a second
// (50), QUORVEL_SOAK_PRINT_EVERY which of them are prints (every 4th). The broker application is
// stopped and its memory alarm raised during the run: run it on a broker of its own (run-soak.sh
// starts one).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/action.hpp"
#include "e2e_world.hpp"
#include "process_sampler.hpp"
#include "soak_client.hpp"
#include "soak_world.hpp"
#include "support/broker/test_broker.hpp"

namespace quorvel::test::soak {
namespace {

constexpr const char* kVersionReply = "v.2.0.0\n";

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string envText(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

constexpr const char* kAllFaults =
    "close,restart,stall,unplug,kill,interrupt,alarm,outage,unopenable";

// An interrupted soak (Ctrl-C, a SIGTERM) leaves no memory alarm behind: while one is up, the
// signal runs the clearing rabbitmqctl call (fork, exec and wait are safe in a handler) and
// then ends the soak as the signal would have.
namespace interrupted {
std::vector<std::string> clearArgs;  // filled before the handler is installed
std::vector<char*> clearArgv;
volatile sig_atomic_t alarmUp = 0;

extern "C" void clearAndEnd(int signal) {
  if (alarmUp != 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(clearArgv[0], clearArgv.data());
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void install(const std::string& rabbitmqctl) {
  clearArgs = {rabbitmqctl, "set_vm_memory_high_watermark", "absolute", "1GB"};
  for (auto& arg : clearArgs)
    clearArgv.push_back(arg.data());
  clearArgv.push_back(nullptr);
  ::signal(SIGINT, clearAndEnd);
  ::signal(SIGTERM, clearAndEnd);
}
}  // namespace interrupted

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The injected faults, each recorded with when it began and ended.
class Faults {
 public:
  Faults(Ledger& ledger, const Backend& backend, const Emulator& emulator, SupervisedDaemon& daemon,
         std::string connectionName, std::string printerId, int stallSeconds,
         std::pair<int, int> alarmSeconds)
      : stallSeconds_(stallSeconds),
        alarmSeconds_(alarmSeconds),
        ledger_(ledger),
        backend_(backend),
        emulator_(emulator),
        daemon_(daemon),
        connectionName_(std::move(connectionName)),
        printerIds_{std::move(printerId)} {}
  // A memory alarm never outlives the soak, whatever ended it.
  ~Faults() { ClearAlarm(); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  void Inject(const std::string& kind, std::mt19937& random) {
    const auto begin = Clock::now();
    if (kind == "close") {
      auto closed = CloseConnectionsNamed(connectionName_);
      EXPECT_TRUE(closed) << closed.error().Text();
    } else if (kind == "restart") {
      auto stopped = RabbitmqCtl({"stop_app"});
      EXPECT_TRUE(stopped) << stopped.error().Text();
      sleepFor(random, 1000, 4000);
      RestoreBroker();
    } else if (kind == "stall") {
      backend_.Post(fmt::format("/dev/stall?seconds={}&count=1", stallSeconds_));
    } else if (kind == "outage") {
      // The REST API gone (the broker fine): the daemon's calls hang to their bound.
      EXPECT_TRUE(backend_.Signal(SIGSTOP));
      std::this_thread::sleep_for(std::chrono::seconds(outageSeconds_));
      EXPECT_TRUE(backend_.Signal(SIGCONT));
    } else if (kind == "kill" || kind == "interrupt") {
      // While prints flow; a daemon still restarting from the last fault is waited for.
      // It is given a moment to serve again first.
      const int signal = kind == "kill" ? SIGKILL : SIGINT;
      EXPECT_TRUE(Eventually([&] { return daemon_.Pid() > 0; }, 30s)) << kind;
      sleepFor(random, 1000, 4000);
      EXPECT_TRUE(Eventually([&] { return daemon_.Signal(signal); }, 30s)) << kind;
    } else if (kind == "unplug") {
      auto unplugged = emulator_.Control("unplug " + printerIds_.back());
      EXPECT_TRUE(unplugged) << unplugged.error().Text();
      sleepFor(random, 1000, 3000);
      auto plugged = emulator_.Control("plug receipt-printer");
      EXPECT_TRUE(plugged) << plugged.error().Text();
      if (plugged) printerIds_.push_back(plugged->substr(0, plugged->find(' ')));
    } else if (kind == "unopenable") {
      // Skipped and tried again at every poll while the printer beside it serves; announced once
      // its node is mended, then unplugged again.
      auto plugged = emulator_.Control("plug cash-drawer unopenable");
      EXPECT_TRUE(plugged) << plugged.error().Text();
      if (plugged) {
        const std::string id = plugged->substr(0, plugged->find(' '));
        const auto locked = Clock::now();
        sleepFor(random, 2000, 5000);
        auto mended = emulator_.Control("openable " + id + " yes");
        unopenableFor_ += Clock::now() - locked;
        EXPECT_TRUE(mended) << mended.error().Text();
        sleepFor(random, 1000, 3000);
        auto unplugged = emulator_.Control("unplug " + id);
        EXPECT_TRUE(unplugged) << unplugged.error().Text();
      }
    } else if (kind == "alarm") {
      // A limit below what the broker already uses raises its memory alarm at once; the
      // requests flowing meanwhile are blocked at the broker, the daemon's replies too.
      alarmRaised_ = true;
      interrupted::alarmUp = 1;
      auto raised = RabbitmqCtl({"set_vm_memory_high_watermark", "0.0000001"});
      EXPECT_TRUE(raised) << raised.error().Text();
      sleepFor(random, alarmSeconds_.first * 1000, alarmSeconds_.second * 1000);
      ClearAlarm();
    }
    ledger_.AddFault({kind, begin, Clock::now()});
    ++counts_[kind];
  }

  // The broker application running again (also after a failed or interrupted restart).
  void RestoreBroker() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (RabbitmqCtl({"start_app"})) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ADD_FAILURE() << "the broker application did not start again";
  }

  // Back to the memory limit the test broker starts with (when an alarm was raised).
  void ClearAlarm() {
    if (!alarmRaised_) return;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (RabbitmqCtl({"set_vm_memory_high_watermark", "absolute", "1GB"})) {
        alarmRaised_ = false;
        interrupted::alarmUp = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ADD_FAILURE() << "the broker's memory alarm could not be cleared";
  }

  const std::vector<std::string>& PrinterIds() const { return printerIds_; }
  // The descriptors the umockdev preload keeps in the daemon for its failed opens of an
  // unopenable node (one socket each, never closed; no such thing without the emulator): at
  // most one open per poll (250 ms) while a drawer could not be opened, and one more each.
  int EmulatorLeakedFds() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(unopenableFor_).count() / 250 +
        2 * (counts_.count("unopenable") != 0 ? counts_.at("unopenable") : 0));
  }
  const std::map<std::string, int>& Counts() const { return counts_; }

 private:
  static void sleepFor(std::mt19937& random, int fromMs, int toMs) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(fromMs, toMs)(random)));
  }

  const int stallSeconds_;
  const std::pair<int, int> alarmSeconds_;
  const int outageSeconds_ = envNumber("QUORVEL_SOAK_OUTAGE_SECONDS", 60);
  bool alarmRaised_ = false;
  Ledger& ledger_;
  const Backend& backend_;
  const Emulator& emulator_;
  SupervisedDaemon& daemon_;
  const std::string connectionName_;
  std::vector<std::string> printerIds_;
  std::map<std::string, int> counts_;
  Clock::duration unopenableFor_{};
};

// Whether a connection fault (a forced close, a broker restart, the daemon's end) happened while
// the request was in flight, from its publication to its first reply: the broker then delivers
// it once more.
bool inFlightAcrossFault(const Request& request, Clock::time_point firstReply,
                         const std::vector<Fault>& faults) {
  for (const auto& fault : faults) {
    if (fault.kind != "close" && fault.kind != "restart" && fault.kind != "daemon exit" &&
        fault.kind != "kill" && fault.kind != "interrupt") {
      continue;
    }
    if (request.sent <= fault.end + std::chrono::seconds(1) &&
        firstReply >= fault.begin - std::chrono::seconds(1)) {
      return true;
    }
  }
  return false;
}

struct Figures {
  std::size_t requests = 0, versions = 0, prints = 0, withoutReplyTo = 0;
  std::size_t confirmed = 0, unconfirmed = 0;
  std::size_t answered = 0, unanswered = 0, wrongReplies = 0, repliedAgain = 0;
  std::size_t unexplainedRepeats = 0;
  std::size_t printsOk = 0, printsEmpty = 0, printedOnce = 0, printedTwice = 0;
  std::size_t printedTwiceAtKill = 0;  // of printedTwice: in flight across a SIGKILL
  std::size_t okNotPrinted = 0, emptyButPrinted = 0, strangePrintouts = 0;
  // "NOT OK": started when the daemon died, outcome unknown; of them never on paper.
  std::size_t printsUnknown = 0, unknownNotPrinted = 0;
  // Retries (the job's message id again): sent, answered, answered otherwise than the first.
  std::size_t retries = 0, retriesAnswered = 0, retryDiffers = 0;
  double maxReplySeconds = 0;
  // Held by a broker that blocked the publisher (a memory alarm): confirmed after the alarm,
  // answered.
  std::size_t blocked = 0, blockedConfirmed = 0, blockedAnswered = 0;
  double maxBlockedReplySeconds = 0;
};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST(Soak, EveryRequestAnsweredOncePerDeliveryNoPrintTwiceAndResourcesBounded) {
  const int seconds = envNumber("QUORVEL_SOAK_SECONDS", 60);
  // Longer than the Core API client's 30 s request limit, a stall fails the health check: the
  // enrolled box serves on through it.
  const int stallSeconds = envNumber("QUORVEL_SOAK_STALL_SECONDS", 40);
  // A memory alarm lasts longer than every time-out it could wrongly trip (the link's 10 s call
  // limit, the publisher's 5 s confirm wait, the 10 s heartbeat), and the 30 s of an alarm a
  // shop could sit through, but no longer: while it lasts no request is served.
  std::pair<int, int> alarmSeconds{15, 30};
  if (const std::string bounds = envText("QUORVEL_SOAK_ALARM_SECONDS", ""); !bounds.empty()) {
    alarmSeconds = {std::atoi(bounds.c_str()), std::atoi(bounds.c_str() + bounds.find('-') + 1)};
  }
  const unsigned seed = static_cast<unsigned>(
      envNumber("QUORVEL_SOAK_SEED", static_cast<int>(std::random_device{}() % 1000000 + 1)));
  std::cout << "soak: " << seconds << " s, seed " << seed << std::endl;
  std::mt19937 random(seed);
  const std::string runTag = UniqueName("run");

  // An enrolled box serving its queue and a receipt printer's, restarted like systemd does.
  Backend backend({"--connection-string", Broker().amqpUrl, "--auto-approve"});
  TempDir dir;
  const auto box = dir.Path() / "box";
  std::filesystem::create_directories(box);
  dir.WriteFile("box/allowed_peripherals.txt", "04b8:0202\n06e5:0001\n");
  dir.WriteFile("box/.env", "QUORVEL_CORE_API_URL=" + backend.Url() + "\n");
  Emulator emulator(USBEMU_PATH, dir.Path() / "usbemu", dir.Path() / "usbemu.log");
  ASSERT_TRUE(emulator.Ready()) << ReadFile(dir.Path() / "usbemu.log");
  SupervisedDaemon daemon(QUORVEL_BINARY, box, dir.Path() / "daemon.log", emulator.UmockdevDir(),
                          3s);  // RestartSec of the systemd unit
  ASSERT_TRUE(Eventually([&] { return Occurrences(daemon.Log(), "-04b8-0202\n") > 0; }, 60s))
      << daemon.Log();
  const std::string uid = backend.Box()["quorvelUid"];

  Ledger ledger;
  Traffic traffic;
  traffic.url = Broker().amqpUrl;
  traffic.replyQueue = UniqueName("soak-replies");
  traffic.boxQueue = uid + "-quorvel";
  traffic.printerQueue = uid + "-04b8-0202";
  traffic.runTag = runTag;
  // QUORVEL_SOAK_RATE requests a second (50), every QUORVEL_SOAK_PRINT_EVERY-th a print (4).
  traffic.requestsPerSecond = envNumber("QUORVEL_SOAK_RATE", 50);
  traffic.printEvery = std::max(1, envNumber("QUORVEL_SOAK_PRINT_EVERY", 4));
  ReplyConsumer consumer(traffic.url, traffic.replyQueue, ledger);
  ASSERT_TRUE(consumer.Ready());
  // Each daemon process is judged from 3 s after its start, once it serves both queues.
  ProcessSampler sampler([&] { return daemon.Pid(); }, 500ms, 3s, 2);
  auto publisher = std::make_unique<Publisher>(traffic, ledger);
  std::this_thread::sleep_for(3s);

  // Faults at random moments, all kinds in a shuffled order, again and again.
  interrupted::install(Broker().rabbitmqctl);
  Faults faults(ledger, backend, emulator, daemon, "quorvel " + uid, "2", stallSeconds,
                alarmSeconds);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::pair<int, int> gapMs = seconds <= 120 ? std::pair{2000, 5000} : std::pair{3000, 12000};
  // QUORVEL_SOAK_GAPS_MS=MIN-MAX: the pause between faults.
  if (const std::string gaps = envText("QUORVEL_SOAK_GAPS_MS", ""); !gaps.empty()) {
    gapMs = {std::atoi(gaps.c_str()), std::atoi(gaps.c_str() + gaps.find('-') + 1)};
  }
  std::vector<std::string> kinds;
  {
    std::istringstream list(envText("QUORVEL_SOAK_FAULTS", kAllFaults));
    for (std::string kind; std::getline(list, kind, ',');)
      kinds.push_back(kind);
  }
  // Every kind gets its turn at least once, also when a loaded machine makes the broker's faults
  // slow (a rabbitmqctl call has taken 10-40 s beside other builds): the run then goes on past
  // its length until the first round is done.
  for (std::size_t next = kinds.size(), injected = 0;; ++next, ++injected) {
    if (next == kinds.size()) {
      std::shuffle(kinds.begin(), kinds.end(), random);
      next = 0;
    }
    const auto at = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(
                                       gapMs.first, gapMs.second)(random));
    if (at + 5s > deadline && injected >= kinds.size()) break;
    std::this_thread::sleep_until(at);
    std::cout << fmt::format("soak: {:6.1f} s {}", secondsBetween(start, Clock::now()), kinds[next])
              << std::endl;
    faults.Inject(kinds[next], random);
  }
  std::this_thread::sleep_until(deadline);
  faults.ClearAlarm();  // also after a failed check
  const auto faultsOver = Clock::now();
  // The back end's state of every peripheral equals the truth: the printer plugged last is
  // attached and prints, every other one it knows (a printer unplugged for good, a drawer) is
  // gone. Told within a few of the daemon's 400 ms cycles of the last fault (after a restart's
  // 3 s when that was a kill or an interrupt).
  std::string backEndState;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto stored = backend.Box();
        backEndState = stored.dump();
        for (const auto& p : stored["peripherals"]) {
          const bool printer = p["quorvelPeripheralUid"] == traffic.printerQueue;
          if (p["status"] != (printer ? "AVAILABLE" : "UNAVAILABLE")) return false;
        }
        return true;
      },
      30s))
      << "the back end holds: " << backEndState;
  const double toTruth = secondsBetween(faultsOver, Clock::now());
  publisher->Stop();
  const int publisherDials = publisher->Dials();
  const int publisherBlocked = publisher->BlockedTimes();
  publisher.reset();

  // Every confirmed request with a reply-to is answered in the end.
  EXPECT_TRUE(Eventually([&] { return ledger.Unanswered() == 0; }, 120s))
      << ledger.Unanswered() << " requests unanswered, the first: " << [&] {
           std::string named;
           int listed = 0;
           for (const auto& r : ledger.Requests()) {
             if (!r.withReplyTo || r.confirm != Confirm::Acked || !r.replies.empty()) continue;
             if (++listed > 10) break;
             named += r.id + (r.kind == Kind::Print ? " (print " + r.messageId + ")" : "") + " ";
           }
           return named;
         }();
  // The printer's queue reaches the printer plugged last.
  auto client = RequestClient::Connect(traffic.url);
  ASSERT_TRUE(client) << client.error().Text();
  const std::string finalPrint = PrintPayload(runTag, 0);
  std::string finalReply;
  EXPECT_TRUE(Eventually(
      [&] {
        auto reply = (*client)->Call(traffic.printerQueue, finalPrint, 10s);
        finalReply = reply ? reply->body : reply.error().Text();
        return finalReply == "OK";
      },
      60s))
      << "last print: " << finalReply;
  std::this_thread::sleep_for(2s);  // late repeats
  // A daemon started by the last fault is judged once it has served for its settling time.
  Eventually(
      [&] {
        const auto lives = sampler.Lives();
        return !lives.empty() && lives.back().start.has_value();
      },
      30s);
  consumer.Stop();
  sampler.Stop();
  const std::vector<ProcessLife> lives = sampler.Lives();
  const auto exits = daemon.Exits();
  for (const auto& exit : exits)
    ledger.AddFault({"daemon exit", exit.at, exit.at});

  // Requests, replies and printouts.
  const auto requests = ledger.Requests();
  const auto faultList = ledger.Faults();
  Figures f;
  std::map<std::string, int> printed;
  std::map<std::string, int> timesOf;  // a job's body: times on paper
  std::map<std::string, const Request*> byId;
  for (const auto& r : requests)
    byId[r.id] = &r;
  for (const auto& id : faults.PrinterIds()) {
    auto writes = emulator.Writes(id);
    ASSERT_TRUE(writes) << writes.error().Text();
    for (const auto& bytes : *writes) {
      if (bytes.rfind("soak " + runTag + " ", 0) == 0) ++printed[bytes];
    }
  }
  for (const auto& r : requests) {
    ++f.requests;
    (r.kind == Kind::Print ? f.prints : f.versions)++;
    if (!r.withReplyTo) ++f.withoutReplyTo;
    (r.confirm == Confirm::Acked ? f.confirmed : f.unconfirmed)++;
    for (const auto& reply : r.replies) {
      const bool right = r.kind == Kind::Version
                             ? reply.body == kVersionReply
                             : (reply.body == "OK" || reply.body.empty() || reply.body == "NOT OK");
      if (!right || reply.body != r.replies.front().body) ++f.wrongReplies;
    }
    if (r.blocked) {
      ++f.blocked;
      if (r.confirm == Confirm::Acked) ++f.blockedConfirmed;
      if (r.withReplyTo && !r.replies.empty()) {
        ++f.blockedAnswered;
        f.maxBlockedReplySeconds =
            std::max(f.maxBlockedReplySeconds, secondsBetween(r.sent, r.replies[0].at));
      }
    }
    if (r.withReplyTo && !r.replies.empty()) {
      ++f.answered;
      f.maxReplySeconds = std::max(f.maxReplySeconds, secondsBetween(r.sent, r.replies[0].at));
      const auto fresh = std::count_if(r.replies.begin(), r.replies.end(),
                                       [](const Reply& reply) { return !reply.redelivered; });
      if (fresh > 1) {
        ++f.repliedAgain;
        if (!inFlightAcrossFault(r, r.replies[0].at, faultList)) ++f.unexplainedRepeats;
      }
    } else if (r.withReplyTo && r.confirm == Confirm::Acked) {
      ++f.unanswered;
    }
    if (r.kind != Kind::Print) continue;
    if (!r.retryOf.empty()) {
      // Its paper is counted with the first request of its job; its answer must be the first's.
      ++f.retries;
      if (r.replies.empty()) continue;
      ++f.retriesAnswered;
      const auto first = byId.find(r.retryOf);
      // A job whose first answer said nothing reached the printer is run again by its retry,
      // which may well succeed; any other first answer is the retry's too.
      if (first != byId.end() && !first->second->replies.empty() &&
          first->second->replies[0].outcome != OutcomeName(Outcome::NotDone) &&
          first->second->replies[0].body != r.replies[0].body) {
        ++f.retryDiffers;
      }
      if (r.replies[0].body == "OK" && timesOf[r.body] == 0) ++f.okNotPrinted;
      continue;
    }
    const int times = printed.count(r.body) != 0 ? printed[r.body] : 0;
    printed.erase(r.body);
    timesOf[r.body] = times;
    if (times == 1) ++f.printedOnce;
    if (times > 1) {
      ++f.printedTwice;
      std::vector<Fault> kills;
      std::copy_if(faultList.begin(), faultList.end(), std::back_inserter(kills),
                   [](const Fault& fault) { return fault.kind == "kill"; });
      const auto firstReply = r.replies.empty() ? Clock::now() : r.replies[0].at;
      if (inFlightAcrossFault(r, firstReply, kills)) ++f.printedTwiceAtKill;
    }
    if (!r.replies.empty() && r.replies[0].body == "OK") {
      ++f.printsOk;
      if (times == 0) ++f.okNotPrinted;
    } else if (!r.replies.empty() && r.replies[0].body == "NOT OK") {
      ++f.printsUnknown;
      if (times == 0) ++f.unknownNotPrinted;
    } else if (!r.replies.empty()) {
      ++f.printsEmpty;
      if (times > 0) ++f.emptyButPrinted;
    }
  }
  const int finalPrinted = printed.count(finalPrint) != 0 ? printed[finalPrint] : 0;
  printed.erase(finalPrint);
  f.strangePrintouts = printed.size();

  const auto& counts = faults.Counts();
  auto count = [&](const char* kind) { return counts.count(kind) != 0 ? counts.at(kind) : 0; };
  std::string exitStatuses;
  for (const auto& exit : exits)
    exitStatuses += (exitStatuses.empty() ? "" : ", ") + std::to_string(exit.status);
  const std::string daemonLog = daemon.Log();
  // Each process's figures at its start, its most and its end, in the order they ran.
  const auto perProcess = [&](auto figure) {
    std::string text;
    for (const auto& life : lives) {
      text += text.empty() ? "" : "; ";
      text += life.start ? fmt::format("{}/{}/{}", figure(*life.start), figure(life.most),
                                       figure(life.last))
                         : "-";
    }
    return text;
  };
  const auto judged =
      std::count_if(lives.begin(), lives.end(), [](const ProcessLife& l) { return l.start; });
  std::ostringstream report;
  report << fmt::format(
      "| figure | value |\n|---|---|\n"
      "| length, seed | {} s, {} |\n"
      "| faults: forced closes, broker restarts, back-end stalls ({} s), unplug/replug, "
      "daemon SIGKILLs, daemon SIGINTs, memory alarms ({}-{} s), back-end outages | {}, {}, {}, "
      "{}, {}, {}, {}, {} |\n"
      "| daemon ended (exit statuses; restarted after 3 s) | {} ({}) |\n"
      "| requests sent: \"version\", prints (of them without reply-to) | {}, {} ({}) |\n"
      "| confirmed by the broker / connection lost before the confirm | {} / {} |\n"
      "| requests with a reply-to answered / confirmed but unanswered | {} / {} |\n"
      "| answered again (in flight across a connection fault or restart) / unexplained | "
      "{} / {} |\n"
      "| wrong or differing replies, replies to unknown ids | {}, {} |\n"
      "| prints answered \"OK\" / empty (printer unplugged) | {} / {} |\n"
      "| prints answered \"NOT OK\", outcome unknown (of them never on paper); daemon log lines "
      "\"Outcome unknown\" | {} ({}); {} |\n"
      "| retries with the job's message id: sent / answered / answered otherwise than the first "
      "| {} / {} / {} |\n"
      "| prints on paper once / twice (of them in flight across a SIGKILL) / \"OK\" but not on "
      "paper / empty but on paper | {} / {} ({}) / {} / {} |\n"
      "| slowest first reply | {:.1f} s |\n"
      "| requests held by the blocked broker in an alarm: confirmed after it / answered (slowest "
      "first reply); times the publisher was blocked | {}: {} / {} ({:.1f} s); {} |\n"
      "| daemon log: connection blocked / unblocked, round trips unanswered in time | "
      "{} / {}, {} |\n"
      "| daemon processes: run / judged (serving both queues 3 s after their start) | {} / {} |\n"
      "| daemon threads, each process: at its start / most / at its end | {} |\n"
      "| daemon file descriptors, each process: at its start / most / at its end | {} |\n"
      "| daemon VmRSS KiB, each process: at its start / most / at its end | {} |\n"
      "| soak client dials (publisher, reply consumer) | {}, {} |\n"
      "| drawers that could not be opened: plugged / told in the daemon's log / announced once "
      "mended; descriptors allowed for the emulator's failed opens | {} / {} / {}; {} |\n"
      "| the back end's state of every peripheral equal to the truth, after the end of the "
      "faults | {:.1f} s |\n",
      seconds, seed, stallSeconds, alarmSeconds.first, alarmSeconds.second, count("close"),
      count("restart"), count("stall"), count("unplug"), count("kill"), count("interrupt"),
      count("alarm"), count("outage"), exits.size(), exitStatuses.empty() ? "-" : exitStatuses,
      f.versions, f.prints, f.withoutReplyTo, f.confirmed, f.unconfirmed, f.answered, f.unanswered,
      f.repliedAgain, f.unexplainedRepeats, f.wrongReplies, ledger.UnknownReplies(), f.printsOk,
      f.printsEmpty, f.printsUnknown, f.unknownNotPrinted,
      Occurrences(daemonLog, "Outcome unknown"), f.retries, f.retriesAnswered, f.retryDiffers,
      f.printedOnce, f.printedTwice, f.printedTwiceAtKill, f.okNotPrinted, f.emptyButPrinted,
      f.maxReplySeconds, f.blocked, f.blockedConfirmed, f.blockedAnswered, f.maxBlockedReplySeconds,
      publisherBlocked, Occurrences(daemonLog, "Message queue blocked the connection"),
      Occurrences(daemonLog, "Message queue unblocked the connection"),
      Occurrences(daemonLog, "the broker gave no answer in time"), lives.size(), judged,
      perProcess([](const ProcessFigures& p) { return p.threads; }),
      perProcess([](const ProcessFigures& p) { return p.fds; }),
      perProcess([](const ProcessFigures& p) { return p.rssKiB; }), publisherDials,
      consumer.Dials(), count("unopenable"),
      Occurrences(daemonLog, "Cannot use the USB device 06e5:0001"),
      Occurrences(daemonLog, "The USB device 06e5:0001"), faults.EmulatorLeakedFds(), toTruth);
  std::cout << report.str();
  if (const char* file = std::getenv("QUORVEL_SOAK_REPORT"); file != nullptr && *file != '\0') {
    std::ofstream(file) << report.str();
  }

  EXPECT_EQ(f.unanswered, 0u);
  EXPECT_EQ(f.unexplainedRepeats, 0u);
  EXPECT_EQ(f.wrongReplies, 0u);
  EXPECT_EQ(ledger.UnknownReplies(), 0u);
  // Not even a SIGKILL in the middle of a print prints it twice (its start is kept before its
  // first byte), nor a retry of its job.
  EXPECT_EQ(f.printedTwice, 0u) << "a print reached the printer twice";
  EXPECT_EQ(f.retryDiffers, 0u);
  EXPECT_EQ(f.okNotPrinted, 0u);
  EXPECT_EQ(f.strangePrintouts, 0u) << "printouts nobody asked for";
  EXPECT_EQ(finalPrinted, 1);
  EXPECT_GT(f.printsOk, 0u);
  for (const auto& kind : kinds)
    EXPECT_GE(count(kind.c_str()), 1) << kind;
  // The requester's publishes are blocked by an alarm too: one is confirmed after it (and then
  // answered, above) rather than given up.
  if (count("alarm") > 0) {
    EXPECT_GT(f.blockedConfirmed, 0u);
  }
  // The daemon ends only when it is killed or interrupted (an enrolled box serves through a back
  // end that does not answer); an interrupt ends it with 0 after the print in hand.
  int killedExits = 0, interruptedExits = 0;
  for (const auto& exit : exits) {
    if (exit.status == 128 + SIGKILL) {
      ++killedExits;
    } else if (exit.status == 0) {
      ++interruptedExits;
    } else {
      ADD_FAILURE() << "the daemon ended with " << exit.status << "\n" << daemon.Log();
    }
  }
  EXPECT_EQ(killedExits, count("kill"));
  // A drawer that could not be opened is told and, mended, served; a daemon restarting through
  // its few seconds may miss one.
  if (count("unopenable") > 0) {
    EXPECT_GE(Occurrences(daemonLog, "Cannot use the USB device 06e5:0001"), 1u);
    EXPECT_GE(Occurrences(daemonLog, "The USB device 06e5:0001"), 1u);
  }
  EXPECT_EQ(interruptedExits, count("interrupt"));

  // Bounded: each daemon process, from its start (serving) to its end, holds what it held at its
  // start, give or take a fault's passing threads and connections; never one process's end
  // against another's start. The last one ends quiet, after the faults: its end is held closer.
  // A sanitizer's allocator holds freed memory back (ASan's quarantine alone is 256 MiB), so
  // its builds set a larger allowance; the leak check there is the sanitizer's own.
  const long rssSlack = envNumber("QUORVEL_SOAK_RSS_SLACK_KIB", 4096);
  ASSERT_FALSE(lives.empty());
  EXPECT_TRUE(lives.front().start) << "the first daemon never served both queues";
  EXPECT_TRUE(lives.back().start) << "the last daemon never served both queues";
  for (const ProcessLife& life : lives) {
    if (!life.start) continue;  // ended before it served both queues
    SCOPED_TRACE(fmt::format("daemon pid {}", life.pid));
    const ProcessFigures& began = *life.start;
    EXPECT_LE(life.most.threads, began.threads + 4);
    EXPECT_LE(life.most.fds, began.fds + 12 + faults.EmulatorLeakedFds());
    EXPECT_LE(life.last.rssKiB, began.rssKiB + rssSlack);
  }
  if (const ProcessLife& last = lives.back(); last.start) {
    EXPECT_LE(last.last.threads, last.start->threads + 1);
    // The Core API client keeps the connections of up to 8 idle requests open for reuse: how
    // many are open at the end depends on how many calls overlapped during the stalls.
    EXPECT_LE(last.last.fds, last.start->fds + 8 + faults.EmulatorLeakedFds());
  }
  EXPECT_EQ(daemon.Interrupt(), 0);
  if (::testing::Test::HasFailure()) {
    const std::string log = daemon.Log();
    std::cout << "daemon log (end):\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  }
}

}  // namespace
}  // namespace quorvel::test::soak
