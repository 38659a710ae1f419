#pragma once
// The replies of the last requests a command server handled, so that a request the broker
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
// starts. A last record cut off or damaged by a crash in the middle of its append is dropped;
// a file that cannot be read or is damaged before its last record is logged once and the
// memory starts empty. Past `capacity` × kJournalRecordsPerRequest records, and after reading
// a file that needed mending, the journal is compacted: the remembered requests (the newest
// `capacity`), one record each, go to a fresh file that replaces it crash-safely
// (common/durable_file.hpp).
//
// Journal format (text, one line per record, oldest first; <check> is the first 16 hex digits
// of the SHA-256 of the line before " <check>"):
//   "quorvel-journal 1 <queue name in hex> <check>"  the first line
//   "s <request digest, 64 hex digits> <check>"      its handler started
//   "r <request digest> <reply in hex, or - when empty> <check>"
// The format before the journal (the whole memory rewritten after every request): the line
// "quorvel-replies 1 <queue name in hex>", one line "<digest> <reply in hex, or ->" per request,
// then "end <number of requests> <SHA-256 of every byte before this line, hex>". Such a file is
// read once, its requests kept, and replaced by a journal.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/error.hpp"

namespace quorvel::broker::detail {

// Requests remembered per queue; the oldest are forgotten first.
inline constexpr std::size_t kReplyMemoryCapacity = 300;
// Records the journal may hold per remembered request before it is compacted: two steps per
// request, and room for as many again before the next compaction.
inline constexpr std::size_t kJournalRecordsPerRequest = 4;

// The file that keeps the memory of `queue` in `dir`: "quorvel-replies-<16 hex digits>", named by
// a digest of the queue name, so that no queue name (which the back end chooses) makes a path.
std::filesystem::path replyMemoryFile(const std::filesystem::path& dir, const std::string& queue);

// SHA-256 (hex) of the request's correlation id, reply-to and body, each length-prefixed.
std::string requestDigest(const std::string& correlationId, const std::string& replyTo,
                          const std::string& body);
// SHA-256 (hex) of a message id, apart from every requestDigest.
std::string messageIdDigest(const std::string& messageId);

// What the memory holds of one request.
struct Remembered {
  std::optional<std::string> reply;  // none: its handler started, its outcome is unknown
};

class ReplyMemory {
 public:
  // `file` empty: kept in memory only.
  explicit ReplyMemory(std::string queue, std::filesystem::path file = {},
                       std::size_t capacity = kReplyMemoryCapacity);
  ~ReplyMemory();
  ReplyMemory(const ReplyMemory&) = delete;
  ReplyMemory& operator=(const ReplyMemory&) = delete;

  // Reads the file; a missing file is an empty memory. A file that cannot be read or parsed
  // logs "Forgetting the handled requests of <queue>: <why>" and leaves the memory empty (the
  // next step replaces the file). With `mend`, a file that needs it (a dropped last record,
  // the older format, too many records) is compacted at once; without, the file is only read.
  void Load(bool mend = true);

  std::optional<Remembered> Find(const std::string& digest) const;

  // Each step is kept (appended and flushed) before returning. The error names what failed
  // (the memory itself holds the step either way; the next step writes a fresh file).
  [[nodiscard]] Status Start(const std::string& digest);
  [[nodiscard]] Status Remember(const std::string& digest, const std::string& reply);

  std::size_t Size() const { return order_.size(); }
  // Records in the journal now, its first line left out (for tests).
  std::size_t JournalRecords() const { return records_; }

  // The older format's content for the memory and its reading (for tests of old files).
  std::string SerializeWhole() const;
  [[nodiscard]] Status ParseWhole(const std::string& content);

 private:
  void note(const std::string& digest, std::optional<std::string> reply);
  [[nodiscard]] Status parseJournal(const std::string& content, bool& mended);
  [[nodiscard]] Status keep(const std::string& record);
  [[nodiscard]] Status compact();
  void closeJournal();

  const std::string queue_;
  const std::filesystem::path file_;
  const std::size_t capacity_;
  std::deque<std::string> order_;  // digests, oldest first
  std::unordered_map<std::string, Remembered> entries_;
  int journal_ = -1;         // open for appending; -1: the next step writes a fresh file
  std::size_t records_ = 0;  // in the journal, after its first line
};

}  // namespace quorvel::broker::detail
