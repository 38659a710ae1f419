#pragma once
// The replies of the requests a command server handled, so that a request the broker
// delivers again (after a lost connection, or after the daemon ended before its acknowledgement
// reached the broker), or a requester's retry of the same job, is answered without running its
// handler a second time: a receipt is never printed twice.
//
// A request that carries a message id (the AMQP message-id property) is known by it: the back
// end gives a job one id and keeps it for all its retries, so any request with the id, sent
// anew or redelivered, is the same job. A request without one is known by a digest of its
// correlation id (empty too), its reply-to and its body: a requester that reuses a correlation
// id for another request, or the same body with another reply-to, gets its handler run.
// Nothing but digests and replies is kept.
//
// Each request goes through up to two steps: its handler started on the hardware (a print, a
// drawer "open": Start, just before the first byte goes out), and its reply (Remember, before
// reply and acknowledgement go out). A request whose start is kept without a reply was perhaps
// carried out when the daemon ended: the server never runs it again.
//
// With a file, the memory survives the process as an append-only journal: one record per step,
// appended and flushed (fdatasync) before the call returns. The file is read when the server
// starts; every record whose check holds is kept. A last record cut off by a crash in the middle
// of its append is dropped quietly; damaged records anywhere else are dropped, logged with a
// count, and the file is set aside (renamed "<file>.damaged-<unix seconds>") before a fresh one
// is written, never overwritten. A journal that is not a regular file (a link, a FIFO, a device)
// is never opened through: it is set aside too and the memory starts empty. A step the disk does
// not take (full, failing) stays in the memory and waits, with every later one, in order, until
// the disk takes them; until then a Start is an error, and a print is not begun without it.
//
// How long a request is remembered (Retention): every request for `age` after its last step,
// whatever their number; past `bytes` of records, the oldest answered ones older than `burst`
// are forgotten first (then the oldest started ones older than `burst`), so that a burst of
// requests, however large, never pushes its own records out while its retries come; past
// `ceiling` even younger ones go, oldest answered first. Forgetting for bytes is logged once.
// The journal is compacted (its live records to a fresh file that replaces it crash-safely,
// common/durable_file.hpp) once it holds more than twice its live records' bytes and `slack`.
//
// Journal format (text, one line per record, oldest first; <check> is the first 16 hex digits
// of the SHA-256 of the line before " <check>"; <time> is unix seconds):
//   "quorvel-journal 2 <queue name in hex> <check>"  the first line
//   "s <request digest, 64 hex digits> <time> <check>"  its handler started
//   "r <request digest> <reply in hex, or -> <outcome: d, n or u> <bytes, or -> <time> <check>"
// Older formats, each read once and rewritten as the current one (their requests timed as read,
// their outcome Done for a reply "OK", "open" or "closed" and Unknown for any other, since the
// old server answered "NOT OK" both for a print that never began and for one a crash cut off):
// "quorvel-journal 1" (records "s <digest>" and "r <digest> <reply>"), and before it the whole
// memory rewritten after every request: "quorvel-replies 1 <queue name in hex>", one line
// "<digest> <reply in hex, or ->" per request, then "end <count> <SHA-256 of every byte before
// this line, hex>" (a file whose sum does not hold keeps its well-formed requests as Unknown).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/action.hpp"
#include "common/error.hpp"

namespace quorvel::broker::detail {

struct Retention {
  // A back end retries a job for hours, and a box may be away over a long weekend with its jobs
  // waiting in the broker: a week.
  std::chrono::seconds age = std::chrono::hours(24 * 7);
  // Never forgotten for bytes while younger: the widest burst whose retries must still find it.
  std::chrono::seconds burst = std::chrono::hours(24);
  // Live records per queue (about 110 bytes per request: some 19,000 requests).
  std::size_t bytes = 2u << 20;
  // Even young records go past this (some 76,000 requests in a day on one queue).
  std::size_t ceiling = 8u << 20;
  // Journal bytes beyond twice the live ones before it is compacted.
  std::size_t slack = 256u << 10;
};

// The file that keeps the memory of `queue` in `dir`: "quorvel-replies-<16 hex digits>", named by
// a digest of the queue name, so that no queue name (which the back end chooses) makes a path.
std::filesystem::path replyMemoryFile(const std::filesystem::path& dir, const std::string& queue);

// SHA-256 (hex) of the request's correlation id, reply-to and body, each length-prefixed.
std::string requestDigest(const std::string& correlationId, const std::string& replyTo,
                          const std::string& body);
// SHA-256 (hex) of a message id, apart from every requestDigest.
std::string messageIdDigest(const std::string& messageId);

// A handled request's reply as the memory keeps it.
struct Reply {
  std::string text;
  Outcome outcome = Outcome::Done;
  std::optional<std::uint64_t> bytes = {};
};

// What the memory holds of one request.
struct Remembered {
  std::optional<std::string> reply;  // none: its handler started, its outcome is unknown
  Outcome outcome = Outcome::Unknown;
  std::optional<std::uint64_t> bytes;
  std::int64_t at = 0;  // unix seconds of its last step
};

// One journal line, parsed (pure: for the reader and its tests).
struct JournalRecord {
  enum class Kind { Header, Start, Reply } kind = Kind::Start;
  int version = 2;
  std::string queueHex;  // Header
  std::string digest;    // Start, Reply
  Remembered entry;      // Start, Reply; `at` 0 for version 1
};
// The record of `line` (without its line feed), none when its check or its shape fails.
std::optional<JournalRecord> parseJournalLine(std::string_view line);
// The outcome of a reply kept by a format that had none.
Outcome outcomeOfOldReply(std::string_view reply);

// What a whole journal gives: its requests, oldest first, and what was wrong with it.
struct JournalRead {
  std::vector<std::pair<std::string, Remembered>> requests;  // last step of each, oldest first
  std::size_t records = 0;                                   // sound records after the first line
  std::size_t damaged = 0;  // records dropped because their check or shape failed
  bool cutLast = false;     // the last record was cut off (a crash in its append)
  bool otherQueue = false;  // a sound first line of another queue: nothing kept
  int version = 0;          // of its first line; 0 without one
};
// `now` times the records of formats without times.
JournalRead readJournal(std::string_view content, const std::string& queue, std::int64_t now);

// The facts the retention weighs of one remembered request.
struct KeptFacts {
  std::int64_t at = 0;
  std::size_t bytes = 0;
  bool answered = false;
};
// Which of `oldestFirst` to forget at `now` (their indexes, ascending), and how many of them
// went for bytes rather than age.
struct Forgetting {
  std::vector<std::size_t> indexes;
  std::size_t forBytes = 0;
};
Forgetting toForget(const std::vector<KeptFacts>& oldestFirst, std::int64_t now,
                    const Retention& retention);

class ReplyMemory {
 public:
  using Clock = std::function<std::int64_t()>;  // unix seconds
  // `file` empty: kept in memory only. `clock` empty: the system's.
  explicit ReplyMemory(std::string queue, std::filesystem::path file = {}, Retention retention = {},
                       Clock clock = {});
  ~ReplyMemory();
  ReplyMemory(const ReplyMemory&) = delete;
  ReplyMemory& operator=(const ReplyMemory&) = delete;

  // Reads the file; a missing file is an empty memory. A file that cannot be read or is no
  // regular file logs "Forgetting the handled requests of <queue>: <why>"; damaged records log
  // "Dropped <n> damaged records of the handled requests of <queue> ...". With `mend`, such a
  // file is set aside, and a file that needs it (a cut last record, an older format, forgotten
  // requests, too many records) is rewritten at once; without, the file is only read.
  void Load(bool mend = true);

  std::optional<Remembered> Find(const std::string& digest) const;

  // Each step is kept (appended and flushed) before returning. The error names what failed:
  // the memory holds the step either way, and writes it with the next step the disk takes.
  [[nodiscard]] Status Start(const std::string& digest);
  [[nodiscard]] Status Remember(const std::string& digest, const Reply& reply);
  // Writes the steps the disk refused so far; none waiting is success.
  [[nodiscard]] Status Flush();
  bool Unwritten() const {
    return !file_.empty() && (!pending_.empty() || (broken_ && !entries_.empty()));
  }

  std::size_t Size() const { return entries_.size(); }
  // Records in the journal now, its first line left out (for tests).
  std::size_t JournalRecords() const { return records_; }

  // The oldest format's content for the memory (for tests of old files).
  std::string SerializeWhole() const;

 private:
  struct Entry {
    Remembered kept;
    std::uint64_t seq = 0;
  };
  std::int64_t now() const;
  void note(const std::string& digest, Remembered kept);
  void adopt(std::vector<std::pair<std::string, Remembered>>&& requests);
  // Forgets what the retention lets go; true when something went.
  bool prune();
  [[nodiscard]] Status keep(std::string line);
  [[nodiscard]] Status writePending();
  [[nodiscard]] Status compact();
  void closeJournal();

  const std::string queue_;
  const std::filesystem::path file_;
  const Retention retention_;
  const Clock clock_;
  std::unordered_map<std::string, Entry> entries_;
  std::map<std::uint64_t, const std::string*> order_;  // seq -> its key in entries_, oldest first
  std::uint64_t nextSeq_ = 0;
  std::size_t liveBytes_ = 0;         // of one record per remembered request
  int journal_ = -1;                  // open for appending; -1: the next step writes a fresh file
  bool broken_ = true;                // the file does not hold the memory: rewrite it whole
  bool held_ = false;                 // the file could not be set aside: never written
  std::size_t records_ = 0;           // in the journal, after its first line
  std::size_t journalBytes_ = 0;      // of the journal, as far as it is sound
  std::vector<std::string> pending_;  // lines the disk did not take yet, in order
  std::size_t nextBytesCheck_ = 0;    // live bytes at which the bound is weighed again
  std::size_t nextCompaction_ = 0;    // journal bytes before a compaction is tried again
  bool loggedForgetting_ = false;
};

}  // namespace quorvel::broker::detail
