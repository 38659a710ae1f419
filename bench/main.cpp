// The daemon's figures on loopback with a private broker, each beside its reference where it
// has one, written as Markdown on standard output (progress on standard error):
//   round trips of "version" on the box queue and of a 300-byte print on an emulated printer's
//   queue, against a bare single-threaded rabbitmq-c echo server (same client, same broker),
//   resident memory after start and after 10,000 and 50,000 commands, CPU time and wake-ups
//   while idling enrolled, and the time from exec to the first request at the back end.
//
//   quorvel_bench --quorvel PATH --backend PATH --usbemu PATH [--rounds N] [--only LIST] ...
// The broker comes from $QUORVEL_TEST_BROKER_ENV (scripts/bench starts a private one).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "first_request.hpp"
#include "round_trips.hpp"
#include "support/broker/bare_echo_server.hpp"
#include "support/broker/test_broker.hpp"
#include "usbemu/control.hpp"
#include "world.hpp"

namespace quorvel::bench {
namespace {

// Passed as the expected reply to "version" in the round trips and the memory runs, newline
// included, so it has to change together with the daemon's own text.
constexpr const char* kVersionReply = "v.2.0.0\n";

// The numbers are defaults that parse overwrites, and it refuses values of 0 or less, so the loops
// over runs and rounds go round at least once. The programs have no default; parse fails unless
// all three paths are given.
struct Options {
  Programs programs;
  int rounds = 5;
  int versionRequests = 5000;
  int printRequests = 2000;
  int memoryRuns = 3;
  int memoryCommands = 50000;  // the second sample; the first is after 10,000
  int idleRuns = 2;
  int idleSeconds = 60;
  int startupRuns = 20;
  std::set<std::string> only;  // sections to run; empty: all

  bool Runs(const std::string& section) const { return only.empty() || only.count(section) > 0; }
};

void progress(const std::string& text) {
  std::cerr << "bench: " << text << std::endl;
}

// "median (min–max)" with `digits` decimals.
std::string figure(const Spread& s, int digits = 3) {
  // The precision is an argument of its own in each field, so `digits` follows every value. With 2
  // digits, a median of 0.5 between 0.4 and 0.75 gives "0.50 (0.40–0.75)".
  return fmt::format("{:.{}f} ({:.{}f}–{:.{}f})", s.median, digits, s.min, digits, s.max, digits);
}

// 50000 as "50,000".
std::string thousands(int n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left: in 50000 that is at i = 2, with
    // "000" to come. The test for i > 0 keeps 100000 from starting with a comma. A minus sign
    // would count as a digit, so n must not be negative.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// A receipt of exactly 300 bytes: initialise, a header, item lines, a total, feed and cut.
std::string receipt300() {
  std::string r = "\x1b@\x1b!\x10quorvel bench store\n\x1b!";
  // Added as a single char, because a string literal appended as a C string would end at its first
  // NUL.
  r += '\0';
  for (int i = 1; r.size() < 240; ++i)
    r += fmt::format("item {:02d}          1 x {:6.2f}\n", i, 2.5 * i);
  r += "TOTAL";
  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, the "d" would become part of \x1b.
  std::string cut =
      "\n\x1b"
      "d\x03\x1dV";
  cut += '\0';
  // Spaces fill up to exactly 300: 257 bytes with "TOTAL" and 7 for the cut leave 36. Longer item
  // lines or a longer header must keep that sum within 300, or the unsigned subtraction wraps
  // round.
  r.append(300 - r.size() - cut.size(), ' ');
  return r + cut;
}

// One value per round in each vector, the same index meaning the same round. Ratios are the
// daemon's figure over the bare server's, so above 1 means slower for p50Ratio and faster for
// rateRatio.
struct RoundTripSeries {
  std::vector<double> refP50, refP99, refRate, p50, p99, rate, p50Ratio, rateRatio;
};

// Alternates the reference and the daemon's queue, reference first on odd rounds, so that the
// drift of a shared machine touches both alike. Ratios are taken within each round.
Result<RoundTripSeries> alternate(test::RequestClient& client, const std::string& refQueue,
                                  const std::string& queue, const std::string& body,
                                  const std::string& expected, int requests, int rounds) {
  RoundTripSeries s;
  for (int round = 1; round <= rounds; ++round) {
    // Both start as successes, so that the tests below work on either order. In an even round the
    // daemon is measured while ref still holds this placeholder, and when ref fails in an odd
    // round the daemon is skipped and the error returned is ref's.
    Result<RoundTrips> ref = RoundTrips{}, daemon = RoundTrips{};
    if (round % 2 == 1) ref = MeasureRoundTrips(client, refQueue, body, body, requests);
    if (ref) daemon = MeasureRoundTrips(client, queue, body, expected, requests);
    // Even rounds take the reference last, and only if the daemon's measurement succeeded, so no
    // time goes into a round that is already lost.
    if (ref && daemon && round % 2 == 0) {
      ref = MeasureRoundTrips(client, refQueue, body, body, requests);
    }
    if (!ref) return Fail(ref.error());
    if (!daemon) return Fail(daemon.error());
    s.refP50.push_back(ref->p50Ms);
    s.refP99.push_back(ref->p99Ms);
    s.refRate.push_back(ref->perSecond);
    s.p50.push_back(daemon->p50Ms);
    s.p99.push_back(daemon->p99Ms);
    s.rate.push_back(daemon->perSecond);
    s.p50Ratio.push_back(daemon->p50Ms / ref->p50Ms);
    s.rateRatio.push_back(daemon->perSecond / ref->perSecond);
    progress(fmt::format("round {}: bare p50 {:.3f} ms {:.0f}/s, daemon p50 {:.3f} ms {:.0f}/s",
                         round, ref->p50Ms, ref->perSecond, daemon->p50Ms, daemon->perSecond));
  }
  return s;
}

// Times are shown with three decimals, ratios with two and rates with none. The p99 row leaves its
// last cell empty, since the series keeps no ratio for it.
void roundTripTable(std::ostream& out, const RoundTripSeries& s, const std::string& what) {
  out << "| | bare rabbitmq-c echo server | " << what << " | ratio (daemon / bare) |\n"
      << "|---|---|---|---|\n"
      << "| p50 round trip, ms | " << figure(SpreadOf(s.refP50)) << " | " << figure(SpreadOf(s.p50))
      << " | " << figure(SpreadOf(s.p50Ratio), 2) << " |\n"
      << "| p99 round trip, ms | " << figure(SpreadOf(s.refP99)) << " | " << figure(SpreadOf(s.p99))
      << " | |\n"
      << "| requests/s | " << figure(SpreadOf(s.refRate), 0) << " | " << figure(SpreadOf(s.rate), 0)
      << " | " << figure(SpreadOf(s.rateRatio), 2) << " |\n\n";
}

// The bare echo server in a process of its own, as the daemon is: this program started again
// with --serve-bare-echo.
class BareEchoProcess {
 public:
  // The child gets a fresh queue name as its second argument, which main hands to serveBareEcho.
  // /proc/self/exe finds this program's own file whatever path or working directory it was started
  // with.
  explicit BareEchoProcess(const std::filesystem::path& logDir)
      : queue_(test::UniqueName("bench-bare")),
        process_(CommandIn(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve-bare-echo", queue_},
            logDir, logDir / "bare-echo.log")) {}
  // SIGTERM is one of the two signals serveBareEcho waits for, so the child leaves its sigwait and
  // returns normally.
  ~BareEchoProcess() { process_.Stop(SIGTERM); }
  // Waits up to 30 s for the line that serveBareEcho prints once its server is ready. Requests
  // sent earlier could find no queue to serve them.
  bool Ready() const { return process_.WaitForLog("ready\n", 30s); }
  const std::string& Queue() const { return queue_; }

 private:
  // Has to stay declared before process_, whose initialiser puts this name on the command line;
  // members are initialised in the order of declaration.
  std::string queue_;
  Child process_;
};

// The child's side of BareEchoProcess: serves the queue until SIGTERM or SIGINT, and gives the
// exit status of the process.
int serveBareEcho(const std::string& queue) {
  auto facts = test::BrokerFacts::Load();
  if (!facts) {
    std::cerr << facts.error().Text() << "\n";
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // sigwait needs the signals blocked, or their default action would end the process. Blocking
  // them before the server is made lets any thread it starts inherit the mask, so that none of
  // them takes the signal instead.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  test::BareEchoServer server(facts->amqpUrl, queue);
  if (!server.Ready()) return 1;
  // The flush matters: output to a log file is buffered, and the parent waits for this line in the
  // log.
  std::cout << "ready" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

// Starts a daemon and a bare server for this section, lets alternate measure both over the same
// client, and writes the table only after the daemon has ended cleanly on SIGINT.
Status versionRoundTrips(const Options& options, Box& box, test::RequestClient& client,
                         std::ostream& out) {
  progress("round trips: \"version\" on the box queue");
  auto daemon = box.StartDaemon();
  if (!daemon) return Fail(daemon.error());
  // Declared before the process that logs into it, so that the directory outlives that process
  // when the function returns.
  test::TempDir logs;
  BareEchoProcess bare(logs.Path());
  if (!bare.Ready()) return Fail("the bare echo server did not start");
  const std::string& bareQueue = bare.Queue();
  auto s = alternate(client, bareQueue, box.BoxQueue(), "version", kVersionReply,
                     options.versionRequests, options.rounds);
  if (!s) return Fail(s.error());
  if (!(*daemon)->Interrupt()) return Fail("the daemon did not end with status 0 on SIGINT");
  out << fmt::format(
      "### \"version\" on the box queue\n\n{} sequential requests per round, {} rounds "
      "(after 100 unmeasured each), the bare server and the daemon in turn, each a process of "
      "its own; median of the rounds (smallest–largest), ratios taken within each round.\n\n",
      options.versionRequests, options.rounds);
  roundTripTable(out, *s, "daemon, \"version\"");
  return {};
}

// Works as versionRoundTrips does, but with a printer attached and with a check, before anything
// is written, that the printer got what was sent. The expected replies differ too: the bare server
// returns the receipt itself, the daemon "OK".
Status printRoundTrips(const Options& options, Box& box, test::RequestClient& client,
                       std::ostream& out) {
  progress("round trips: 300-byte prints on an emulated printer");
  auto daemon = box.StartWithPrinter();
  if (!daemon) return Fail(daemon.error());
  test::TempDir logs;
  BareEchoProcess bare(logs.Path());
  if (!bare.Ready()) return Fail("the bare echo server did not start");
  const std::string& bareQueue = bare.Queue();
  const std::string receipt = receipt300();
  auto s = alternate(client, bareQueue, box.PrinterQueue(), receipt, "OK", options.printRequests,
                     options.rounds);
  if (!s) return Fail(s.error());

  // Every print reached the printer once, byte for byte.
  auto writes = usbemu::SendControl((*daemon)->controlDir.string(), "writes 2");
  if (!writes) return Fail(writes.error());
  // The first two words of the reply are read to step past them; each later word is compared whole
  // with the receipt in lower-case hex, 600 digits for its 300 bytes.
  std::istringstream words(*writes);
  std::string ok, hex;
  std::size_t count = 0, matching = 0;
  words >> ok >> count;
  std::string receiptHex;
  for (unsigned char c : receipt)
    receiptHex += fmt::format("{:02x}", c);
  while (words >> hex)
    matching += hex == receiptHex ? 1 : 0;
  // The 100 stands for the unmeasured requests ahead of each round, which print as well, so it has
  // to match what MeasureRoundTrips sends. With the defaults this is 5 × (2000 + 100) = 10,500
  // receipts.
  const std::size_t sent = static_cast<std::size_t>(options.rounds) *
                           static_cast<std::size_t>(options.printRequests + 100);
  if (matching != sent) {
    return Fail(fmt::format("the printer took {} receipts of {} sent", matching, sent));
  }
  if (!(*daemon)->Interrupt()) return Fail("the daemon did not end with status 0 on SIGINT");
  out << fmt::format(
      "### 300-byte print on an emulated receipt printer's queue\n\n{} sequential requests "
      "per round, {} rounds; the bare server echoes the same 300 bytes. The daemon runs under "
      "usbemu: each print is a claim, a bulk transfer and a release through umockdev's preload "
      "(usbfs ioctls forwarded to the emulator process), and libusb's event thread does not sleep "
      "while an emulated device is open. All {} receipts reached the printer byte for byte."
      "\n\n",
      options.printRequests, options.rounds, sent);
  roundTripTable(out, *s, "daemon, print");
  return {};
}

// Each run has a daemon of its own, sampled after start, after 10,000 commands and after the full
// number, so that growth between the last two shows what is kept per command once the first needs
// are met.
Status memory(const Options& options, Box& box, test::RequestClient& client, std::ostream& out) {
  out << "### Resident memory of the enrolled, serving daemon (box queue, no USB devices)\n\n"
      << "KiB from /proc/PID/status and smaps_rollup: VmRSS (RssAnon + RssFile), and Pss "
         "(pages shared with other processes divided among them); \"version\" requests sent "
         "one at a time.\n\n"
      << fmt::format(
             "| run | after start | after 10,000 commands | after {0} commands | VmRSS "
             "growth 10,000 → {0} | Pss after {0} | peak (VmHWM) | threads |\n",
             thousands(options.memoryCommands))
      << "|---|---|---|---|---|---|---|---|\n";
  // Overwritten in each run, so the summary under the table describes the last one.
  std::vector<std::pair<std::string, std::uint64_t>> where;
  for (int run = 1; run <= options.memoryRuns; ++run) {
    progress(fmt::format("memory, run {}", run));
    auto daemon = box.StartDaemon();
    if (!daemon) return Fail(daemon.error());
    // Gives start-up work a second to settle before the first sample.
    std::this_thread::sleep_for(1s);
    const auto started = SampleProcess((*daemon)->pid);
    QUORVEL_TRY(SendRequests(client, box.BoxQueue(), "version", kVersionReply, 10000));
    const auto at10k = SampleProcess((*daemon)->pid);
    // Sends what is left to the total, 40,000 by default. The lower bound of 0 keeps a total under
    // 10,000 from giving a negative count.
    QUORVEL_TRY(SendRequests(client, box.BoxQueue(), "version", kVersionReply,
                             std::max(0, options.memoryCommands - 10000)));
    const auto at50k = SampleProcess((*daemon)->pid);
    // Tested before any sample is dereferenced. The mappings below are read from /proc too, so
    // both have to come before the daemon is interrupted.
    if (!started || !at10k || !at50k) return Fail("the daemon went away");
    where = ResidentByFile((*daemon)->pid);
    auto cell = [](const ProcSample& p) {
      return fmt::format("{} ({} + {})", p.rssKiB, p.rssAnonKiB, p.rssFileKiB);
    };
    // The sizes are unsigned, so they are cast before the subtraction: a fall from 12,000 to
    // 11,800 KiB then shows as -200 instead of wrapping round to a huge number.
    out << fmt::format("| {} | {} | {} | {} | {:+} | {} | {} | {} |\n", run, cell(*started),
                       cell(*at10k), cell(*at50k),
                       static_cast<long>(at50k->rssKiB) - static_cast<long>(at10k->rssKiB),
                       at50k->pssKiB, at50k->hwmKiB, at50k->threads);
    if (!(*daemon)->Interrupt()) return Fail("the daemon did not end with status 0 on SIGINT");
  }
  std::uint64_t libraries = 0, libraryCount = 0;
  std::string largest;
  for (const auto& [file, kib] : where) {
    // Looks for ".so" anywhere in the path, so that names with a version after it, such as
    // libcurl.so.4, count as libraries.
    const bool library = file.find(".so") != std::string::npos;
    if (library) {
      libraries += kib;
      ++libraryCount;
    }
    // The list comes largest first, so this names the biggest mappings of any kind and leaves out
    // those under 100 KiB. The length is tested before adding, so the text can pass 400 characters
    // by one entry. The loop still runs to the end for the library totals.
    if (largest.size() < 400 && kib >= 100) {
      largest += fmt::format("{}{} {}", largest.empty() ? "" : ", ",
                             std::filesystem::path(file).filename().string(), kib);
    }
  }
  out << fmt::format(
      "\nResident KiB by mapping after {} commands (last run): {} shared libraries hold {} "
      "KiB in all; the largest: {}.\n\n",
      thousands(options.memoryCommands), libraryCount, libraries, largest);
  return {};
}

// Takes two samples of an otherwise untouched daemon and reports their differences, for the whole
// process and by thread name.
Status idle(const Options& options, Box& box, std::ostream& out) {
  out << fmt::format(
      "### Idle cost: enrolled, serving, no USB device, default intervals, {} s\n\n"
      "CPU time from /proc/PID/stat (utime + stime, 10 ms ticks, exited threads included) and "
      "the sum of the threads' /proc/PID/task/TID/schedstat (ns); wake-ups are the threads' "
      "voluntary context switches.\n\n"
      "| run | CPU s (stat) | CPU s (schedstat) | % of one core | wake-ups/s | by thread: "
      "wake-ups, CPU |\n"
      "|---|---|---|---|---|---|\n",
      options.idleSeconds);
  for (int run = 1; run <= options.idleRuns; ++run) {
    progress(fmt::format("idle, run {} ({} s)", run, options.idleSeconds));
    auto daemon = box.StartDaemon();
    if (!daemon) return Fail(daemon.error());
    std::this_thread::sleep_for(3s);  // past start-up
    const auto before = SampleProcess((*daemon)->pid);
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const auto after = SampleProcess((*daemon)->pid);
    // A process that has ended but has not been waited for still has entries in /proc, so two
    // samples alone do not prove that it lives.
    if (!before || !after || !(*daemon)->Running()) return Fail("the daemon went away");
    // Uses the times of the samples rather than idleSeconds, since the sleep and the reading of
    // /proc take somewhat longer than asked.
    const double seconds = std::chrono::duration<double>(after->at - before->at).count();
    const double statCpu = after->cpuSeconds - before->cpuSeconds;
    const double schedCpu = static_cast<double>(after->RunNs() - before->RunNs()) / 1e9;
    const double wakeups =
        static_cast<double>(after->VoluntarySwitches() - before->VoluntarySwitches()) / seconds;
    // Threads that share a name are added up into one entry. Wake-ups are a rate, while CPU time
    // is the total over the whole interval.
    std::map<std::string, std::pair<double, double>> byName;  // wake-ups/s, CPU ms
    for (const auto& [tid, task] : after->tasks) {
      const auto earlier = before->tasks.find(tid);
      // A thread that is missing from the first sample started during the interval, so its
      // counters are taken in full, from 0.
      const bool old = earlier != before->tasks.end();
      auto& [threadWakeups, cpuMs] = byName[task.name];
      threadWakeups += static_cast<double>(task.voluntarySwitches -
                                           (old ? earlier->second.voluntarySwitches : 0)) /
                       seconds;
      cpuMs += static_cast<double>(task.runNs - (old ? earlier->second.runNs : 0)) / 1e6;
    }
    std::string threads;
    for (const auto& [name, figures] : byName) {
      // Leaves out threads that would print as "0.0/s 0 ms"; one of the two figures is enough to
      // be listed.
      if (figures.first < 0.05 && figures.second < 0.5) continue;
      threads += fmt::format("{}{} {:.1f}/s {:.0f} ms", threads.empty() ? "" : ", ", name,
                             figures.first, figures.second);
    }
    // The share of a core rests on the larger of the two CPU figures: the ticks are coarse, while
    // the nanoseconds cover just the threads alive at the sample. For example, 0.030 s and 0.0274
    // s over 60 s give 0.05 %.
    out << fmt::format("| {} | {:.3f} | {:.4f} | {:.4f} % | {:.1f} | {} |\n", run, statCpu,
                       schedCpu, 100.0 * std::max(statCpu, schedCpu) / seconds, wakeups, threads);
    if (!(*daemon)->Interrupt()) return Fail("the daemon did not end with status 0 on SIGINT");
  }
  out << "\n";
  return {};
}

// Fork and exec of `argv` (which gets the listener's port as its last argument) to the first
// request bytes at the listener, in ms. `dir` holds the daemon's ".env" naming the listener.
Result<double> timeToFirstRequest(std::vector<std::string> argv, const std::filesystem::path& dir,
                                  bool portArgument, bool firstRun = true) {
  FirstRequestListener listener;  // one per run: a daemon makes more than one request
  if (!listener.Ok()) return Fail("no loopback listener");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the child starts. Truncating drops the port of the run before.
  std::ofstream(dir / ".env", std::ios::trunc)
      << fmt::format("QUORVEL_CORE_API_URL=http://127.0.0.1:{}/\n", listener.Port());
  // Without this file the daemon starts as on its first run; with firstRun false it finds what an
  // earlier run left in the directory.
  if (firstRun) std::filesystem::remove(dir / "quorvel.conf");
  // The probes take the port as an argument, while the daemon reads the address from ".env" in its
  // working directory.
  if (portArgument) argv.push_back(std::to_string(listener.Port()));
  // Read before the child is made, so that fork and exec are part of the figure. Await uses the
  // same steady clock, which makes the two moments comparable.
  const auto spawned = std::chrono::steady_clock::now();
  Child child(CommandIn(argv, dir, dir / "output.log"));
  // The listener has been open since before the spawn, so a connection made before this call waits
  // in its backlog and is not lost.
  const auto arrived = listener.Await(10s);
  if (!arrived) return Fail(argv[0] + " sent no request:\n" + child.Log());
  // The measurement is over once the request is in, so the child is killed without waiting for an
  // orderly end.
  child.Stop(SIGKILL, 10s);
  return std::chrono::duration<double, std::milli>(*arrived - spawned).count();
}

Status startup(const Options& options, std::ostream& out) {
  progress("start-up");
  // The two probe programs are looked for in the directory of the bench's own executable.
  const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::string bare = (here / "startup_probe_bare").string();
  const std::string linked = (here / "startup_probe_libraries").string();
  std::vector<double> floor, libraries, daemon, own, again;
  test::TempDir dir;
  // The daemon's first cycle waits a random part of 15 s (boxes that start together spread
  // out); this times the start-up itself.
  ::setenv("QUORVEL_TEST_START_SPREAD_MS", "1", 1);
  // The four are taken in turn within each run, so that drift of the machine touches them alike.
  // The order of the last two matters: the third removes "quorvel.conf" and starts afresh, and the
  // fourth starts with the file that the third left.
  for (int run = 0; run < options.startupRuns; ++run) {
    auto a = timeToFirstRequest({bare}, dir.Path(), true);
    auto b = timeToFirstRequest({linked}, dir.Path(), true);
    auto c = timeToFirstRequest({options.programs.quorvel, "-v"}, dir.Path(), false);
    auto d = timeToFirstRequest({options.programs.quorvel, "-v"}, dir.Path(), false, false);
    for (const auto* measured : {&a, &b, &c, &d}) {
      if (!*measured) return Fail(measured->error());
    }
    again.push_back(*d);
    floor.push_back(*a);
    libraries.push_back(*b);
    daemon.push_back(*c);
    // Subtracted within the run, so the row shows the spread of the differences, and its median
    // need not equal the difference of the two medians. A daemon at 24.0 ms and a probe at 15.5 ms
    // give 8.5.
    own.push_back(*c - *b);
  }
  auto row = [](const char* what, const std::vector<double>& values) {
    const Spread s = SpreadOf(values);
    // A sorted copy, for the 90th percentile at index size × 9 / 10: with 20 runs that is index
    // 18, the 19th smallest. The index stays below the size for any vector that is not empty.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("| {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} |\n", what, s.median, s.min,
                       sorted[sorted.size() * 9 / 10], s.max);
  };
  out << fmt::format(
             "### Start-up: fork and exec to the first request at the back end\n\n"
             "A loopback listener in the bench notes when the request bytes arrive. The daemon "
             "runs as on first start in its directory (\"quorvel.conf\" is created and synced), "
             "without USB emulation; its first request is a Core API call of its first cycle. "
             "For scale, in turn with it in each of {} runs: a program that sends a request "
             "first thing in main, built alone and built with the daemon's shared libraries "
             "(the same list, loaded and relocated) initialising libcurl first as the daemon "
             "does.\n\n",
             daemon.size())
      << "| ms | median | smallest | 90th percentile | largest |\n|---|---|---|---|---|\n"
      << row("program alone: fork, exec, main", floor)
      << row("program with the daemon's libraries and libcurl initialised", libraries)
      << row("**daemon**, first start", daemon)
      << row("daemon, \"quorvel.conf\" already there", again)
      << row("the daemon's own part (first start less the program with its libraries, per "
             "run)",
             own)
      << "\n";
  return {};
}

Result<Options> parse(int argc, char** argv) {
  Options o;
  // Maps each numeric flag to the field it sets in `o`, so a new number needs one entry here and
  // no branch below. The pointers are good while `o` lives, which is to the end of this function.
  const std::map<std::string, int*> numbers{{"--rounds", &o.rounds},
                                            {"--version-requests", &o.versionRequests},
                                            {"--print-requests", &o.printRequests},
                                            {"--memory-runs", &o.memoryRuns},
                                            {"--memory-commands", &o.memoryCommands},
                                            {"--idle-runs", &o.idleRuns},
                                            {"--idle-seconds", &o.idleSeconds},
                                            {"--startup-runs", &o.startupRuns}};
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Each flag takes a value, so this test comes before the flag is looked at: an unknown flag at
    // the very end is reported as missing its value.
    if (i + 1 >= argc) return Fail("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--quorvel") {
      o.programs.quorvel = value;
    } else if (flag == "--backend") {
      o.programs.backend = value;
    } else if (flag == "--usbemu") {
      o.programs.usbemu = value;
    } else if (flag == "--only") {
      // "version,idle" gives two entries, and a repeated --only adds to the set.
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        o.only.insert(item);
    } else if (auto found = numbers.find(flag); found != numbers.end()) {
      *found->second = std::atoi(value.c_str());
      // atoi gives 0 for text that does not start with a number, so such values are refused
      // together with 0 and negative ones.
      if (*found->second <= 0) return Fail("bad value for " + flag);
    } else {
      return Fail("unknown flag " + flag);
    }
  }
  if (o.programs.quorvel.empty() || o.programs.backend.empty() || o.programs.usbemu.empty()) {
    return Fail("--quorvel, --backend and --usbemu are needed");
  }
  return o;
}

// Runs the chosen sections in a fixed order, whatever order --only names them in. Their text is
// gathered in `out` and printed at the end, so a failing section leaves no half report on standard
// output.
Status run(const Options& options) {
  std::ostringstream out;
  if (options.Runs("startup")) QUORVEL_TRY(startup(options, out));

  // Start-up needs neither broker nor box, so enrolment is skipped when it is the one section
  // asked for. The other four share a box and a client, and each starts and ends daemons of its
  // own. A new section that uses the box has to be added to this test.
  const bool needBox = options.Runs("version") || options.Runs("print") || options.Runs("memory") ||
                       options.Runs("idle");
  if (needBox) {
    auto facts = test::BrokerFacts::Load();
    if (!facts) return Fail(facts.error());
    progress("enrolling a box");
    auto box = Box::Enrol(options.programs, facts->amqpUrl);
    if (!box) return Fail(box.error());
    auto client = test::RequestClient::Connect(facts->amqpUrl);
    if (!client) return Fail(client.error());
    if (options.Runs("version")) QUORVEL_TRY(versionRoundTrips(options, **box, **client, out));
    if (options.Runs("print")) QUORVEL_TRY(printRoundTrips(options, **box, **client, out));
    if (options.Runs("memory")) QUORVEL_TRY(memory(options, **box, **client, out));
    if (options.Runs("idle")) QUORVEL_TRY(idle(options, **box, out));
  }
  std::cout << out.str() << std::flush;
  return {};
}

}  // namespace
}  // namespace quorvel::bench

// Ends with 2 for bad arguments and 1 for a section that failed. SIGPIPE is ignored from the
// start, so a write to a closed connection returns an error instead of ending the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Has to come before parse, which would refuse this flag as unknown.
  if (argc == 3 && std::string(argv[1]) == "--serve-bare-echo") {
    return quorvel::bench::serveBareEcho(argv[2]);
  }
  auto options = quorvel::bench::parse(argc, argv);
  if (!options) {
    std::cerr << "quorvel_bench: " << options.error().Text() << "\n";
    return 2;
  }
  if (auto done = quorvel::bench::run(*options); !done) {
    std::cerr << "quorvel_bench: " << done.error().Text() << "\n";
    return 1;
  }
  return 0;
}
