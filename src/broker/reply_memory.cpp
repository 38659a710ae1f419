/*
 * Keeps a durable memory, for one queue, of which requests were started and how they were
 * answered, as a checked text journal mirrored in two maps. Load parses the file with readJournal
 * and adopts its entries; Start and Remember then put an entry into the maps and pass its line to
 * keep, which appends it or has compact rewrite the whole file. entries_, order_ (a rising
 * sequence number, so oldest first) and liveBytes_ change together. Load has to run before the
 * first Start or Remember, because a step that finds no open journal replaces the file with what
 * is in memory. The tail answers lookups from outside with a memory that reads the file and leaves
 * it alone.
 */
#include "broker/reply_memory.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "broker/broker.hpp"
#include "broker/testing.hpp"
#include "common/durable_file.hpp"
#include "common/files.hpp"
#include "common/logger.hpp"

namespace quorvel::broker::detail {
namespace {

constexpr std::string_view kMagic = "quorvel-replies 1 ";  // the oldest, whole-file format
// Each magic ends in a blank and is followed by the queue's name in hex, so a name with blanks or
// line feeds still fits on one line. Version 1 records carry no time; version 2 adds the time, and
// for a reply its outcome and byte count.
constexpr std::string_view kJournalMagic1 = "quorvel-journal 1 ";
constexpr std::string_view kJournalMagic = "quorvel-journal 2 ";
// Above anything the retention writes (twice its ceiling and the slack); past it a file is read
// only so far, the rest counted as damage.
constexpr std::size_t kMaxReadBytes = 32u << 20;
// SHA-256 gives 32 bytes, two hex digits each.
constexpr std::size_t kDigestHexDigits = 64;
// Has to match what checked() appends, 18 bytes in all; recordSize counts on it.
constexpr std::size_t kCheckBytes = 1 + 16 + 1;  // " <check>\n"

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, because a byte from 0x80 up would be negative where char is signed and index before
  // the table. 0xe9 gives digits[14] and digits[9], "e9".
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Lower case only, as toHex writes it. Each byte string therefore has a single spelling, and
// digests and queue names can be compared as hex text without decoding them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "4f4b" gives "OK". Empty input gives an empty string, not a failure; a caller for whom that is
// wrong has to test for it, as replyOfHex does.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

bool isDigest(std::string_view text) {
  if (text.size() != kDigestHexDigits) return false;
  for (const char c : text)
    if (hexValue(c) < 0) return false;
  return true;
}

// One context for one digest: Hex() finalizes it, so it comes last in the chain and is called once
// per object.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  Sha256& Add(std::string_view bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    return *this;
  }
  // The length as eight bytes, so that no two field splits give the same input.
  Sha256& AddField(std::string_view bytes) {
    std::uint64_t size = bytes.size();
    char prefix[8];
    // Lowest byte first whatever the machine's own order, so a digest stays comparable with those
    // already in a file. A length of 300 becomes 2c 01 and six zero bytes.
    for (char& byte : prefix) {
      byte = static_cast<char>(size & 0xff);
      size >>= 8;
    }
    return Add({prefix, sizeof prefix}).Add(bytes);
  }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return toHex({reinterpret_cast<const char*>(digest), length});
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// A journal line: the record, a blank and the first 16 hex digits of its SHA-256.
std::string checked(const std::string& record) {
  return record + " " + Sha256().Add(record).Hex().substr(0, 16) + "\n";
}

// The record of a journal line (without its line feed) when its check holds.
std::optional<std::string_view> unchecked(std::string_view line) {
  constexpr std::size_t kCheck = 16;
  // The size is tested first, since the index would wrap round on a shorter line. Seventeen
  // characters are the least that pass: an empty record, the blank and the check.
  if (line.size() < kCheck + 1 || line[line.size() - kCheck - 1] != ' ') return std::nullopt;
  const std::string_view record = line.substr(0, line.size() - kCheck - 1);
  if (line.substr(line.size() - kCheck) != Sha256().Add(record).Hex().substr(0, kCheck)) {
    return std::nullopt;
  }
  return record;
}

// The whole text has to be the number: "12x", a leading blank and a value too large for T all
// fail, which makes the caller treat the record as damaged.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits at single blanks and keeps empty parts: "a  b" gives three, and an empty record gives one
// empty part. Callers test the exact number of parts, so a stray blank makes a record invalid
// instead of shifting its fields.
std::vector<std::string_view> fields(std::string_view record) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t space = record.find(' ');
    parts.push_back(record.substr(0, space));
    if (space == std::string_view::npos) return parts;
    record.remove_prefix(space + 1);
  }
}

// Unknown and a value outside the enum both become 'u', the answer that claims least.
char outcomeLetter(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done:
      return 'd';
    case Outcome::NotDone:
      return 'n';
    case Outcome::Unknown:
      break;
  }
  return 'u';
}

std::optional<Outcome> outcomeOf(std::string_view letter) {
  if (letter == "d") return Outcome::Done;
  if (letter == "n") return Outcome::NotDone;
  if (letter == "u") return Outcome::Unknown;
  return std::nullopt;
}

// An empty reply needs a visible mark, or its field would vanish between two blanks. "-" is no hex
// digit, so it cannot be mistaken for a reply.
std::string replyHex(const std::string& reply) {
  return reply.empty() ? "-" : toHex(reply);
}

std::optional<std::string> replyOfHex(std::string_view hex) {
  if (hex == "-") return std::string();
  auto reply = fromHex(hex);
  // An empty field is refused because replyHex writes "-" for an empty reply.
  if (!reply || reply->empty()) return std::nullopt;
  return reply;
}

// The record of one remembered request, as a compaction writes it.
std::string recordOf(const std::string& digest, const Remembered& kept) {
  if (!kept.reply) return checked("s " + digest + " " + std::to_string(kept.at));
  return checked("r " + digest + " " + replyHex(*kept.reply) + " " + outcomeLetter(kept.outcome) +
                 " " + (kept.bytes ? std::to_string(*kept.bytes) : std::string("-")) + " " +
                 std::to_string(kept.at));
}

std::size_t digitsOf(std::uint64_t value) {
  return std::to_string(value).size();
}

// recordOf(...).size(), without its digest.
std::size_t recordSize(const Remembered& kept) {
  // Worked out instead of building and hashing the line, as note and prune need it often. It has
  // to follow any change to recordOf. With a ten-digit time a started request takes 2 + 64 + 1 +
  // 10 + 18 = 95 bytes; one answered "OK" without a byte count takes 2 + 64 + 1 + 4 + 3 + 1 + 1 +
  // 10 + 18 = 104.
  const std::size_t at = digitsOf(static_cast<std::uint64_t>(std::max<std::int64_t>(kept.at, 0)));
  if (!kept.reply) return 2 + kDigestHexDigits + 1 + at + kCheckBytes;
  const std::size_t reply = kept.reply->empty() ? 1 : 2 * kept.reply->size();
  const std::size_t bytes = kept.bytes ? digitsOf(*kept.bytes) : 1;
  return 2 + kDigestHexDigits + 1 + reply + 3 + bytes + 1 + at + kCheckBytes;
}

// The oldest format: the whole memory, its requests oldest first, summed at its end.
void readWhole(std::string_view content, JournalRead& read) {
  read.version = 0;
  std::string_view rest = content;
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // its header, checked before
  std::vector<std::pair<std::string, std::string>> lines;
  bool summed = false;
  while (!rest.empty()) {
    // The offset of this line in the content: the sum on the end line covers everything before it,
    // the header included.
    const std::size_t lineStart = content.size() - rest.size();
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // No request line can look like this, since a digest holds only hex digits and 'n' is none.
    if (line.starts_with("end ")) {
      const auto parts = fields(line.substr(4));
      std::size_t count = 0;
      // The end line counts only when it is complete, is the last line, gives the number of lines
      // seen (damaged ones included) and has the right sum. If one of these fails, the replies are
      // still kept, but their outcomes are not believed.
      summed = end != std::string_view::npos && rest.empty() && parts.size() == 2 &&
               parseNumber(parts[0], count) && count == lines.size() + read.damaged &&
               parts[1] == Sha256().Add(content.substr(0, lineStart)).Hex();
      if (!summed) ++read.damaged;
      break;
    }
    const auto parts = fields(line);
    std::optional<std::string> reply;
    if (end != std::string_view::npos && parts.size() == 2 && isDigest(parts[0])) {
      reply = replyOfHex(parts[1]);
    }
    if (!reply) {
      ++read.damaged;
      continue;
    }
    lines.emplace_back(std::string(parts[0]), std::move(*reply));
  }
  if (!summed && read.damaged == 0) ++read.damaged;  // no end line: cut off
  for (auto& [digest, reply] : lines) {
    Remembered kept;
    // Unsummed, a line may be damaged in its reply: its request is never run again.
    kept.outcome = summed ? outcomeOfOldReply(reply) : Outcome::Unknown;
    kept.reply = std::move(reply);
    read.requests.emplace_back(std::move(digest), std::move(kept));
  }
}

}  // namespace

// Takes a line without its line feed. The check is tested before anything is parsed. The number of
// fields tells the version: "s" with two or "r" with three is version 1, "s" with three or "r"
// with six is version 2. Any other shape gives none.
std::optional<JournalRecord> parseJournalLine(std::string_view line) {
  const auto record = unchecked(line);
  if (!record) return std::nullopt;
  JournalRecord parsed;
  for (const auto& [magic, version] : {std::pair{kJournalMagic, 2}, std::pair{kJournalMagic1, 1}}) {
    if (record->starts_with(magic)) {
      parsed.kind = JournalRecord::Kind::Header;
      parsed.version = version;
      parsed.queueHex = std::string(record->substr(magic.size()));
      if (!fromHex(parsed.queueHex)) return std::nullopt;
      return parsed;
    }
  }
  const auto parts = fields(*record);
  if (parts.size() < 2 || !isDigest(parts[1])) return std::nullopt;
  parsed.digest = std::string(parts[1]);
  Remembered& kept = parsed.entry;
  if (parts[0] == "s" && (parts.size() == 2 || parts.size() == 3)) {
    parsed.kind = JournalRecord::Kind::Start;
    parsed.version = parts.size() == 2 ? 1 : 2;
    // Started without a reply: the work may have been done or not.
    kept.outcome = Outcome::Unknown;
    if (parts.size() == 3 && !parseNumber(parts[2], kept.at)) return std::nullopt;
    return parsed;
  }
  if (parts[0] != "r" || (parts.size() != 3 && parts.size() != 6)) return std::nullopt;
  parsed.kind = JournalRecord::Kind::Reply;
  kept.reply = replyOfHex(parts[2]);
  if (!kept.reply) return std::nullopt;
  if (parts.size() == 3) {
    parsed.version = 1;
    kept.outcome = outcomeOfOldReply(*kept.reply);
    return parsed;
  }
  const auto outcome = outcomeOf(parts[3]);
  if (!outcome || !parseNumber(parts[5], kept.at)) return std::nullopt;
  kept.outcome = *outcome;
  // "-" means that no byte count was given, which is kept apart from a count of 0.
  if (parts[4] != "-") {
    std::uint64_t bytes = 0;
    if (!parseNumber(parts[4], bytes)) return std::nullopt;
    kept.bytes = bytes;
  }
  return parsed;
}

Outcome outcomeOfOldReply(std::string_view reply) {
  // The old server answered "NOT OK" for a print that never began and for one a crash cut off
  // alike, and an empty reply for a handler's failure: which it was cannot be told any more.
  return reply == "OK" || reply == "open" || reply == "closed" ? Outcome::Done : Outcome::Unknown;
}

// The version in the result is 0 for the whole-file format, 1 or 2 from a journal's header, and
// stays -1 when no header for this queue could be read. A damaged record is counted and skipped,
// so the sound ones around it survive.
JournalRead readJournal(std::string_view content, const std::string& queue, std::int64_t now) {
  JournalRead read;
  read.version = -1;
  if (content.starts_with(kMagic)) {
    const std::size_t end = content.find('\n');
    // Without a line feed the header itself is cut off, which is damage; a complete header with
    // another name means the file belongs to another queue.
    if (end == std::string_view::npos ||
        content.substr(kMagic.size(), end - kMagic.size()) != toHex(queue)) {
      read.otherQueue = end != std::string_view::npos;
      if (!read.otherQueue) read.damaged = 1;
      return read;
    }
    readWhole(content, read);
  } else {
    // The last record of a digest wins and also sets its age. Start A, start B, reply A are steps
    // 0, 1 and 2: A ends with its reply at step 2, so the order is B, then A.
    std::unordered_map<std::string, std::pair<std::size_t, Remembered>> last;
    std::size_t step = 0;
    bool first = true;
    std::string_view rest = content;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      // A crash in the middle of an append leaves the last record cut off or damaged: it was
      // never acknowledged, so it is dropped without a word.
      const bool lastLine = end == std::string_view::npos || end + 1 == rest.size();
      const auto record =
          end == std::string_view::npos ? std::nullopt : parseJournalLine(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const bool wasFirst = std::exchange(first, false);
      if (!record) {
        // A broken first line is damage even when it is also the last one: it should have been the
        // header, and that is not written by an append.
        if (lastLine && !wasFirst) {
          read.cutLast = true;
        } else {
          ++read.damaged;
        }
        continue;
      }
      if (record->kind == JournalRecord::Kind::Header) {
        // A header belongs on the first line only; a later one is counted as damage and does not
        // change the version.
        if (!wasFirst) {
          ++read.damaged;
          continue;
        }
        if (record->queueHex != toHex(queue)) {
          read.otherQueue = true;
          return read;
        }
        read.version = record->version;
        continue;
      }
      if (wasFirst) ++read.damaged;  // its first line is gone: the file is named for this queue
      last.insert_or_assign(record->digest, std::pair{step++, record->entry});
      ++read.records;
    }
    // The hash map has no order of its own, so the oldest-first order that note and toForget rely
    // on is restored by sorting on the step numbers, which are all different.
    std::vector<std::pair<std::size_t, std::string>> order;
    order.reserve(last.size());
    for (const auto& [digest, entry] : last)
      order.emplace_back(entry.first, digest);
    std::sort(order.begin(), order.end());
    for (auto& [at, digest] : order)
      read.requests.emplace_back(digest, std::move(last.at(digest).second));
  }
  // The older formats knew no times: their requests are kept from now on.
  for (auto& [digest, kept] : read.requests)
    if (kept.at == 0) kept.at = now;
  return read;
}

// Age goes first, then bytes in four passes. Take bytes 250, ceiling 400, burst 60 s, a long age
// and four records of 100 bytes: started 100 s ago, answered 90, 10 and 5 s ago. The first pass
// drops the 90 s one (300 left), the second the started one (200 left), and the ceiling passes
// find nothing to do. The indexes are 0 and 1, and forBytes is 2.
Forgetting toForget(const std::vector<KeptFacts>& oldestFirst, std::int64_t now,
                    const Retention& retention) {
  const auto olderThan = [&](const KeptFacts& facts, std::chrono::seconds age) {
    return now - facts.at >= age.count();
  };
  std::vector<bool> forget(oldestFirst.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < oldestFirst.size(); ++i) {
    if (olderThan(oldestFirst[i], retention.age)) {
      forget[i] = true;
    } else {
      total += oldestFirst[i].bytes;
    }
  }
  Forgetting forgetting;
  // Answered ones before started ones: a started request forgotten may print again.
  const auto shed = [&](std::size_t bound, bool answered, bool youngToo) {
    for (std::size_t i = 0; i < oldestFirst.size() && total > bound; ++i) {
      const KeptFacts& facts = oldestFirst[i];
      if (forget[i] || facts.answered != answered) continue;
      // A record younger than the burst is spared here, so the total may stay above the byte bound
      // until it passes the ceiling.
      if (!youngToo && !olderThan(facts, retention.burst)) continue;
      forget[i] = true;
      total -= facts.bytes;
      ++forgetting.forBytes;
    }
  };
  shed(retention.bytes, true, false);
  shed(retention.bytes, false, false);
  shed(retention.ceiling, true, true);
  shed(retention.ceiling, false, true);
  // Rising order, which prune needs to walk forward through its map.
  for (std::size_t i = 0; i < forget.size(); ++i)
    if (forget[i]) forgetting.indexes.push_back(i);
  return forgetting;
}

// The name is hashed, so a slash or great length in it cannot affect the path. Should two queues
// share these 16 digits, the full name in the header tells them apart.
std::filesystem::path replyMemoryFile(const std::filesystem::path& dir, const std::string& queue) {
  return dir / ("quorvel-replies-" + Sha256().Add(queue).Hex().substr(0, 16));
}

// The length before each field keeps ("ab", "c") and ("a", "bc") apart.
std::string requestDigest(const std::string& correlationId, const std::string& replyTo,
                          const std::string& body) {
  return Sha256().AddField(correlationId).AddField(replyTo).AddField(body).Hex();
}

std::string messageIdDigest(const std::string& messageId) {
  // Four fields where a request digest has three: no message id shares a digest with a request.
  return Sha256().AddField("message-id").AddField(messageId).AddField("").AddField("").Hex();
}

ReplyMemory::ReplyMemory(std::string queue, std::filesystem::path file, Retention retention,
                         Clock clock)
    : queue_(std::move(queue)),
      file_(std::move(file)),
      retention_(retention),
      clock_(std::move(clock)) {}

ReplyMemory::~ReplyMemory() {
  closeJournal();
}

// -1 stands for "no journal". Resetting it makes a second call harmless and keeps a descriptor
// number the system has since reused from being written to.
void ReplyMemory::closeJournal() {
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
}

std::int64_t ReplyMemory::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With mend false the file is only read: nothing is renamed, rewritten or opened for appending.
// With mend true it is left ready for appends, or broken_ makes the next step rewrite it.
void ReplyMemory::Load(bool mend) {
  // An empty path means a memory without a file; keep and Flush then succeed without writing.
  if (file_.empty()) return;
  auto content = ReadRegularFile(file_, kMaxReadBytes);
  if (!content && content.error().Code() == ErrorCode::NotFound) return;
  std::string why;
  JournalRead read;
  if (!content) {
    why = content.error().Text();  // a read error names the file already
  } else {
    read = readJournal(content->content, queue_, now());
    if (content->cut) ++read.damaged;  // whatever lies past the limit
    if (read.otherQueue) why = file_.string() + ": kept for another queue";
    // Only a file without any bytes gets here: a line of any kind would have left a version, a
    // request or a damage count.
    if (!read.otherQueue && read.version < 0 && read.requests.empty() && read.damaged == 0) {
      why = file_.string() + ": empty";
    }
  }
  const bool damaged = !why.empty() || read.damaged > 0;
  // Nothing is adopted from a file that could not be read or belongs to another queue; from a
  // damaged one, the sound records are.
  if (why.empty()) adopt(std::move(read.requests));
  if (damaged) {
    // Never overwritten: whoever looks later finds it beside the fresh one.
    std::string aside;
    if (mend) {
      const auto to = file_.string() + ".damaged-" + std::to_string(now());
      for (int n = 1; n < 100 && aside.empty(); ++n) {
        const std::string name = n == 1 ? to : to + "-" + std::to_string(n);
        // RENAME_NOREPLACE fails with EEXIST where a plain rename would overwrite an earlier
        // damaged file. The names tried end in the time, then the time with "-2", up to "-99";
        // after another error a new name would not help.
        if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
          aside = name;
        } else if (errno != EEXIST) {
          break;
        }
      }
      // The damaged file still has its name, so a rewrite would destroy it. While held_ is set,
      // keep and Flush report an error and the lines wait in pending_.
      if (aside.empty()) held_ = true;
    }
    const std::string where = !mend           ? std::string()
                              : aside.empty() ? "; " + file_.string() + " cannot be set aside"
                                              : "; " + file_.string() + " set aside as " + aside;
    if (!why.empty()) {
      logger::Printf("Forgetting the handled requests of %s: %s%s", queue_, why, where);
    } else {
      logger::Printf("Dropped %zu damaged records of the handled requests of %s, kept %zu%s",
                     read.damaged, queue_, entries_.size(), where);
    }
  }
  if (!mend) return;
  const bool forgot = prune();
  // damaged has to be tested first: after a read error there is no content for the last operand to
  // look at. A cut last record also forces a rewrite, since the next append would be glued to the
  // half line and both would be lost.
  if (damaged || forgot || read.cutLast || read.version != 2 ||
      content->content.size() > 2 * liveBytes_ + retention_.slack) {
    broken_ = true;
    if (held_) return;
    if (const Status compacted = compact(); !compacted) {
      logger::Printf("%s: %s", "Failed to remember a handled request", compacted.error().Text());
    }
    return;
  }
  auto journal = OpenRegularFile(file_, O_WRONLY | O_APPEND);
  if (!journal) return;  // the next step writes a fresh file
  journal_ = *journal;
  // The true length of the file, because writePending cuts the journal back to this many bytes
  // after a failed write.
  journalBytes_ = content->content.size();
  records_ = read.records;
  broken_ = false;
}

std::optional<Remembered> ReplyMemory::Find(const std::string& digest) const {
  const auto found = entries_.find(digest);
  if (found == entries_.end()) return std::nullopt;
  return found->second.kept;
}

void ReplyMemory::adopt(std::vector<std::pair<std::string, Remembered>>&& requests) {
  for (auto& [digest, kept] : requests)
    note(digest, std::move(kept));
}

void ReplyMemory::note(const std::string& digest, Remembered kept) {
  // A request handled again (sent anew, not redelivered) becomes the newest.
  if (const auto found = entries_.find(digest); found != entries_.end()) {
    // The old size and sequence number go before the new ones come, so that liveBytes_ stays the
    // sum over entries_ and order_ keeps one number for each digest.
    liveBytes_ -= recordSize(found->second.kept);
    order_.erase(found->second.seq);
  }
  liveBytes_ += recordSize(kept);
  const std::uint64_t seq = nextSeq_++;
  const auto placed = entries_.insert_or_assign(digest, Entry{std::move(kept), seq}).first;
  order_.emplace(seq, &placed->first);  // a map's keys stay where they are
}

// The facts are built in the order of order_, so index i from toForget is the i-th element there.
bool ReplyMemory::prune() {
  std::vector<KeptFacts> facts;
  facts.reserve(order_.size());
  for (const auto& [seq, digest] : order_) {
    const Remembered& kept = entries_.at(*digest).kept;
    facts.push_back({kept.at, recordSize(kept), kept.reply.has_value()});
  }
  const Forgetting forgetting = toForget(facts, now(), retention_);
  if (forgetting.indexes.empty()) return false;
  // The numbers are collected before anything is erased, as erasing on the way would shift the
  // positions that the indexes refer to.
  std::vector<std::uint64_t> gone;
  auto it = order_.begin();
  std::size_t at = 0;
  for (const std::size_t index : forgetting.indexes) {
    std::advance(it, index - at);
    at = index;
    gone.push_back(it->first);
  }
  for (const std::uint64_t seq : gone) {
    const auto found = order_.find(seq);
    // order_ points at the key inside entries_, so the entry is looked up while that pointer is at
    // hand and erased last, after its size has been taken off.
    const auto entry = entries_.find(*found->second);
    order_.erase(found);
    liveBytes_ -= recordSize(entry->second.kept);
    entries_.erase(entry);
  }
  // Logged once per object; requests forgotten for their age alone are not mentioned.
  if (forgetting.forBytes > 0 && !std::exchange(loggedForgetting_, true)) {
    logger::Printf(
        "Forgot %zu handled requests of %s, the oldest answered first, to keep its memory "
        "within %zu bytes",
        forgetting.forBytes, queue_, retention_.bytes);
  }
  return true;
}

// The entry is in memory even when this returns an error. Its line then waits in pending_ for the
// next step or Flush.
Status ReplyMemory::Start(const std::string& digest) {
  Remembered kept;
  kept.at = now();
  note(digest, kept);
  return keep(recordOf(digest, kept));
}

// Replaces the entry Start made and gives it a new place as the newest. On disk the start line
// stays until the next rewrite; the later line wins when the file is read.
Status ReplyMemory::Remember(const std::string& digest, const Reply& reply) {
  Remembered kept{reply.text, reply.outcome, reply.bytes, now()};
  note(digest, kept);
  return keep(recordOf(digest, kept));
}

Status ReplyMemory::Flush() {
  if (file_.empty() || !Unwritten()) return {};
  if (held_) return Fail(file_.string() + " cannot be set aside", ErrorCode::Io);
  if (journal_ < 0 || broken_) return compact();
  return writePending();
}

Status ReplyMemory::keep(std::string line) {
  if (file_.empty()) return {};
  // Queued before anything can fail, so an error below loses no line.
  pending_.push_back(std::move(line));
  if (held_) return Fail(file_.string() + " cannot be set aside", ErrorCode::Io);
  // Age and bytes are weighed when the journal is rewritten, and when the live records pass
  // their bound by a margin (so that young ones the bound spares are not weighed every step).
  bool due = journal_ < 0 || broken_;
  // With 1000 live bytes after a weighing and a slack of 400, the next one waits until there are
  // more than 1100.
  if (!due && liveBytes_ > std::max(retention_.bytes, nextBytesCheck_)) {
    due = prune();
    nextBytesCheck_ = liveBytes_ + retention_.slack / 4;
  }
  if (!due && !order_.empty()) {
    const Remembered& oldest = entries_.at(*order_.begin()->second).kept;
    // Waiting one burst beyond the age lets requests expire in batches. With an age of 3600 s and
    // a burst of 600 s, the rewrite comes when the oldest is 4200 s old and drops everything from
    // 3600 s on.
    due = now() - oldest.at >= (retention_.age + retention_.burst).count();
  }
  if (!due) {
    std::size_t bytes = journalBytes_;
    for (const auto& waiting : pending_)
      bytes += waiting.size();
    // The size the file would have after this append. With 1000 live bytes and a slack of 400 it
    // is rewritten past 2400, so the cost of a rewrite is spread over many appends.
    // nextCompaction_ holds off another try after one that failed.
    due = bytes > 2 * liveBytes_ + retention_.slack && bytes >= nextCompaction_;
  }
  if (due) {
    prune();
    const Status compacted = compact();
    // Without an open journal there is nothing to append to, so the failure goes to the caller.
    if (compacted || journal_ < 0) return compacted;
    // The disk has room for an append, not for a copy: go on appending, try again later.
    nextCompaction_ = journalBytes_ + retention_.slack;
  }
  return writePending();
}

Status ReplyMemory::writePending() {
  std::string lines;
  for (const auto& line : pending_)
    lines += line;
  // A write cut short would leave half a record inside the journal: it is cut back to the last
  // sound byte, and the lines wait for the next try.
  const auto undo = [&](const char* what, int error) -> Status {
    // If the tail cannot be cut off, appending after it would bury half a record, so the journal
    // is given up and the next step rewrites the file. The error number came in as an argument
    // because ftruncate may change errno.
    if (::ftruncate(journal_, static_cast<off_t>(journalBytes_)) != 0) closeJournal();
    if (journal_ < 0) broken_ = true;
    return SysError(what, file_, error);
  };
  if (!WriteAll(journal_, lines)) return undo("write", errno);
  // Success is reported only once the data is on disk. After a failure here the lines are cut off
  // again and stay pending, so a retry does not write them twice.
  if (::fdatasync(journal_) != 0) return undo("fdatasync", errno);
  journalBytes_ += lines.size();
  records_ += pending_.size();
  pending_.clear();
  return {};
}

Status ReplyMemory::compact() {
  std::string content = checked(std::string(kJournalMagic) + toHex(queue_));
  for (const auto& [seq, digest] : order_)
    content += recordOf(*digest, entries_.at(*digest).kept);
  // Its own file: a link put in its place is replaced, never written through.
  QUORVEL_TRY(ReplaceOwnFile(file_, content));
  // The old descriptor still refers to the replaced file; anything appended there would be lost.
  // It is closed only after the replacement worked, so keep can go on appending when it did not.
  closeJournal();
  // The waiting lines are covered: note put their entries into the maps before keep queued them.
  pending_.clear();
  broken_ = false;
  records_ = order_.size();
  journalBytes_ = content.size();
  nextCompaction_ = 0;
  auto journal = OpenRegularFile(file_, O_WRONLY | O_APPEND);
  if (!journal) {
    broken_ = true;  // the memory is on disk; the next step writes it again
    return {};
  }
  journal_ = *journal;
  return {};
}

// Outcome, byte count and time have no place in this format; readWhole works the outcome out from
// the reply's text.
std::string ReplyMemory::SerializeWhole() const {
  std::string content = std::string(kMagic) + toHex(queue_) + "\n";
  std::size_t count = 0;
  for (const auto& [seq, digest] : order_) {
    const Remembered& entry = entries_.at(*digest).kept;
    if (!entry.reply) continue;  // the oldest format knew no started requests
    content += *digest + " " + replyHex(*entry.reply) + "\n";
    ++count;
  }
  // The sum is taken before the end line is added, so it covers exactly the bytes that readWhole
  // sums.
  content += "end " + std::to_string(count) + " " + Sha256().Add(content).Hex() + "\n";
  return content;
}

}  // namespace quorvel::broker::detail

namespace quorvel::broker {

// A message id, when given, decides alone; the other three values are then not looked at. A file
// that is absent, unreadable or kept for another queue gives None.
RequestTrace TraceRequest(const std::filesystem::path& replyMemoryDir, const std::string& queue,
                          const std::string& correlationId, const std::string& replyTo,
                          const std::string& body, const std::string& messageId) {
  detail::ReplyMemory memory(queue, detail::replyMemoryFile(replyMemoryDir, queue));
  memory.Load(/*mend=*/false);  // the server's file: read, never written
  const auto found =
      memory.Find(messageId.empty() ? detail::requestDigest(correlationId, replyTo, body)
                                    : detail::messageIdDigest(messageId));
  if (!found) return RequestTrace::None;
  return found->reply ? RequestTrace::Replied : RequestTrace::Started;
}

bool RemembersRequest(const std::filesystem::path& replyMemoryDir, const std::string& queue,
                      const std::string& correlationId, const std::string& replyTo,
                      const std::string& body) {
  // A request that was started but not answered counts as not remembered here.
  return TraceRequest(replyMemoryDir, queue, correlationId, replyTo, body) == RequestTrace::Replied;
}

}  // namespace quorvel::broker
