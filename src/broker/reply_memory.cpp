/*
 * Keeps handled requests as a queue of digests, oldest first, beside a map from digest to reply,
 * and mirrors each step in a journal. Start and Remember change the memory first and then call
 * keep, which appends one checked line or lets compact rewrite the file from memory. Load reads
 * either format and takes over the result only once the entire text has passed. A journal_ of -1
 * makes the next step write a fresh file, so Load has to come before the first step: otherwise
 * that step replaces the kept requests with the new one alone.
 */
#include "broker/reply_memory.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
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

// The trailing blank is part of the match, so a version that merely begins with 1, such as 10, is
// not taken for this format.
constexpr std::string_view kMagic = "quorvel-replies 1 ";  // the older, whole-file format
constexpr std::string_view kJournalMagic = "quorvel-journal 1 ";
// Far above what kReplyMemoryCapacity short replies take; a larger file is not read.
constexpr std::size_t kMaxFileBytes = 16u << 20;
// SHA-256 gives 32 bytes, two hex digits each.
constexpr std::size_t kDigestHexDigits = 64;

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Read as unsigned: a byte from 0x80 up could be negative as a plain char, and its shifted value
  // would index outside the digits. 0xAF gives 'a', then 'f'.
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Only lower case counts, the form toHex writes, so each byte string has exactly one accepted
// spelling.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty input gives an empty string, not a failure; the parsers refuse an empty reply field
// themselves, because an empty reply is written as "-".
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

// An incremental digest for chained use: Add or AddField as often as needed, then Hex once. Hex
// finalizes the context, so nothing may be added after it.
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
    // Least significant byte first, by shifting, so the digest does not depend on the machine's
    // byte order: a length of 3 gives 03 and seven zero bytes. With it, "ab" + "c" and "a" + "bc"
    // hash differently.
    std::uint64_t size = bytes.size();
    char prefix[8];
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
  // Tests the length before indexing: the shortest line that passes has 17 characters, a blank and
  // 16 digits, and its record is empty.
  if (line.size() < kCheck + 1 || line[line.size() - kCheck - 1] != ' ') return std::nullopt;
  const std::string_view record = line.substr(0, line.size() - kCheck - 1);
  if (line.substr(line.size() - kCheck) != Sha256().Add(record).Hex().substr(0, kCheck)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::filesystem::path replyMemoryFile(const std::filesystem::path& dir, const std::string& queue) {
  return dir / ("quorvel-replies-" + Sha256().Add(queue).Hex().substr(0, 16));
}

std::string requestDigest(const std::string& correlationId, const std::string& replyTo,
                          const std::string& body) {
  return Sha256().AddField(correlationId).AddField(replyTo).AddField(body).Hex();
}

std::string messageIdDigest(const std::string& messageId) {
  // Four fields where a request digest has three: no message id shares a digest with a request.
  return Sha256().AddField("message-id").AddField(messageId).AddField("").AddField("").Hex();
}

ReplyMemory::ReplyMemory(std::string queue, std::filesystem::path file, std::size_t capacity)
    : queue_(std::move(queue)), file_(std::move(file)), capacity_(capacity) {}

ReplyMemory::~ReplyMemory() {
  closeJournal();
}

void ReplyMemory::closeJournal() {
  // Resetting to -1 keeps a descriptor from being closed twice and sends the next keep to compact.
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
}

void ReplyMemory::Load(bool mend) {
  if (file_.empty()) return;
  auto content = ReadFile(file_, kMaxFileBytes);
  if (!content && content.error().Code() == ErrorCode::NotFound) return;
  if (!content) {
    // A read error names the file already.
    logger::Printf("Forgetting the handled requests of %s: %s", queue_, content.error().Text());
    return;
  }
  bool mended = false;
  Status parsed =
      content->starts_with(kMagic) ? ParseWhole(*content) : parseJournal(*content, mended);
  // The older format has no line that a journal record could follow, so it counts as mended and is
  // rewritten below.
  if (parsed && content->starts_with(kMagic)) mended = true;  // read once, then a journal
  if (!parsed) {
    logger::Printf("Forgetting the handled requests of %s: %s: %s", queue_, file_.string(),
                   parsed.error().Text());
    return;
  }
  // A reader that must not write stops here, with its entries loaded and no journal open.
  if (!mend) return;
  // The same limit as in keep: with 300 requests and 4 records each, a journal of 1200 records is
  // full.
  if (mended || records_ >= capacity_ * kJournalRecordsPerRequest) {
    const Status compacted = compact();
    if (!compacted) {
      logger::Printf("%s: %s", "Failed to remember a handled request", compacted.error().Text());
    }
    return;
  }
  // A failed open needs no handling here: it leaves -1, and the next step then writes a fresh
  // file.
  journal_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

// Two levels of absence: no result means the digest is unknown, a result without a reply means the
// request started and its outcome was not kept.
std::optional<Remembered> ReplyMemory::Find(const std::string& digest) const {
  const auto found = entries_.find(digest);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

// Keeps order_ and entries_ on the same set of digests, each once. With capacity 2 and order a, b,
// noting a gives b, a; noting c then drops b and leaves a, c.
void ReplyMemory::note(const std::string& digest, std::optional<std::string> reply) {
  // A request handled again (sent anew, not redelivered) becomes the newest.
  if (!entries_.insert_or_assign(digest, Remembered{std::move(reply)}).second) {
    std::erase(order_, digest);
  }
  order_.push_back(digest);
  while (order_.size() > capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

Status ReplyMemory::Start(const std::string& digest) {
  // Has to precede keep: when keep compacts, it ignores the record passed to it and writes what
  // the memory holds, so a step not yet noted would be lost.
  note(digest, std::nullopt);
  return keep(checked("s " + digest));
}

Status ReplyMemory::Remember(const std::string& digest, const std::string& reply) {
  note(digest, reply);
  // An empty reply becomes "-", so that the field is never blank and a missing reply can be told
  // from an empty one.
  return keep(checked("r " + digest + " " + (reply.empty() ? "-" : toHex(reply))));
}

Status ReplyMemory::keep(const std::string& record) {
  if (file_.empty()) return {};
  if (journal_ < 0 || records_ + 1 > capacity_ * kJournalRecordsPerRequest) return compact();
  // A record cut short by a failed write would end the journal's trusted part: the next step
  // writes a fresh file.
  if (!WriteAll(journal_, record)) {
    // Saved first, since closing the journal may overwrite errno.
    const int error = errno;
    closeJournal();
    return SysError("write", file_, error);
  }
  // The record counts as kept only after the flush; a failure closes the journal too, because it
  // is then unknown what reached the disk.
  if (::fdatasync(journal_) != 0) {
    const int error = errno;
    closeJournal();
    return SysError("fdatasync", file_, error);
  }
  ++records_;
  return {};
}

Status ReplyMemory::compact() {
  // The replacement puts a new file under this name, and an old descriptor would go on appending
  // to the replaced one. Closing first also means that a failed replacement is tried again at the
  // next step.
  closeJournal();
  std::string content = checked(std::string(kJournalMagic) + toHex(queue_));
  for (const auto& digest : order_) {
    const Remembered& entry = entries_.at(digest);
    content +=
        entry.reply
            ? checked("r " + digest + " " + (entry.reply->empty() ? "-" : toHex(*entry.reply)))
            : checked("s " + digest);
  }
  QUORVEL_TRY(ReplaceFile(file_, content));
  // One record per request now, at most `capacity`. With 300 requests, 900 more records fit before
  // the next compaction.
  records_ = order_.size();
  journal_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (journal_ < 0) return SysError("open", file_);
  return {};
}

Status ReplyMemory::parseJournal(const std::string& content, bool& mended) {
  const auto corrupt = [](const std::string& why) {
    return Fail("corrupt: " + why, ErrorCode::Decode);
  };
  // A scratch memory without a file: note applies the same replacing and forgetting as in live
  // use, so a start followed by its reply ends as one entry. An error return leaves this object's
  // own entries as they were.
  ReplyMemory read(queue_, {}, capacity_);
  std::size_t records = 0;
  std::string_view rest(content);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A crash in the middle of an append leaves the last record cut off or damaged: it was
    // never acknowledged, so it is dropped. Damage anywhere before it is not a crash.
    const bool last = end == std::string_view::npos || end + 1 == rest.size();
    // A line without its line feed is refused even if its check would hold, as a later append
    // would run on in the same line.
    const std::optional<std::string_view> record =
        end == std::string_view::npos ? std::nullopt : unchecked(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!record) {
      // The first line gets no such leniency: it is written with a whole replaced file, not
      // appended, so a cut append cannot explain damage there.
      if (last && !first) {
        mended = true;
        break;
      }
      return corrupt(first ? "no header" : "bad record");
    }
    if (first) {
      if (!record->starts_with(kJournalMagic)) return corrupt("no header");
      // The file name carries only part of the queue name's digest; the full name in the first
      // line settles whose requests these are.
      if (record->substr(kJournalMagic.size()) != toHex(queue_)) {
        return corrupt("kept for another queue");
      }
      first = false;
      continue;
    }
    if (record->starts_with("s ") && record->size() == 2 + kDigestHexDigits &&
        isDigest(record->substr(2))) {
      read.note(std::string(record->substr(2)), std::nullopt);
    } else if (record->starts_with("r ") && record->size() > 3 + kDigestHexDigits &&
               isDigest(record->substr(2, kDigestHexDigits)) &&
               (*record)[2 + kDigestHexDigits] == ' ') {
      // The reply starts at offset 67: two characters of "r ", 64 digits and a blank. The size
      // test above ensures at least one character here.
      const std::string_view replyHex = record->substr(3 + kDigestHexDigits);
      auto reply = replyHex == "-" ? std::optional<std::string>("") : fromHex(replyHex);
      if (!reply || (replyHex != "-" && reply->empty())) return corrupt("bad reply");
      read.note(std::string(record->substr(2, kDigestHexDigits)), std::move(*reply));
    } else {
      // The check held, so this is no torn append: an unknown record is refused even on the last
      // line.
      return corrupt("bad record");
    }
    // Counts lines, not requests: a start and its reply make two, which is what the compaction
    // limit measures.
    ++records;
  }
  if (first) return corrupt("no header");
  order_ = std::move(read.order_);
  entries_ = std::move(read.entries_);
  records_ = records;
  return {};
}

std::string ReplyMemory::SerializeWhole() const {
  std::string content = std::string(kMagic) + toHex(queue_) + "\n";
  for (const auto& digest : order_) {
    const Remembered& entry = entries_.at(digest);
    if (!entry.reply) continue;  // the older format knew no started requests
    content += digest + " " + (entry.reply->empty() ? "-" : toHex(*entry.reply)) + "\n";
  }
  const std::size_t count = std::count_if(order_.begin(), order_.end(), [&](const auto& d) {
    return entries_.at(d).reply.has_value();
  });
  // The right side is complete before anything is appended, so the digest covers just the lines
  // above the end line.
  content += "end " + std::to_string(count) + " " + Sha256().Add(content).Hex() + "\n";
  return content;
}

Status ReplyMemory::ParseWhole(const std::string& content) {
  const auto corrupt = [](const std::string& why) {
    return Fail("corrupt: " + why, ErrorCode::Decode);
  };
  std::deque<std::string> order;
  std::unordered_map<std::string, Remembered> entries;
  std::string_view rest(content);
  const auto nextLine = [&rest]() -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };

  const auto header = nextLine();
  if (!header || !header->starts_with(kMagic)) return corrupt("no header");
  if (header->substr(kMagic.size()) != toHex(queue_)) return corrupt("kept for another queue");
  for (;;) {
    // Taken before the line is consumed: if this proves to be the end line, its checksum covers
    // the bytes up to here.
    const std::size_t lineStart = content.size() - rest.size();
    const auto line = nextLine();
    if (!line) return corrupt("no end line");
    // Cannot be mistaken for a request, as 'n' is no hex digit.
    if (line->starts_with("end ")) {
      const std::string_view fields = line->substr(4);
      const std::size_t space = fields.find(' ');
      // An end line without its checksum field: nothing to count up to.
      if (space == std::string_view::npos) return corrupt("wrong count");
      std::size_t count = 0;
      const auto [end, error] = std::from_chars(fields.data(), fields.data() + space, count);
      // The number has to fill its field: "12x" stops early and an empty field does not parse, so
      // both are refused.
      if (error != std::errc() || end != fields.data() + space || count != order.size()) {
        return corrupt("wrong count");
      }
      if (fields.substr(space + 1) != Sha256().Add({content.data(), lineStart}).Hex()) {
        return corrupt("checksum does not match");
      }
      if (!rest.empty()) return corrupt("data after the end line");
      break;
    }
    const std::size_t space = line->find(' ');
    if (space == std::string_view::npos || !isDigest(line->substr(0, space))) {
      return corrupt("bad line");
    }
    const std::string_view replyHex = line->substr(space + 1);
    auto reply = replyHex == "-" ? std::optional<std::string>("") : fromHex(replyHex);
    // A digest followed by a blank and nothing else decodes to an empty string; only "-" may mean
    // that.
    if (!reply || (replyHex != "-" && reply->empty())) return corrupt("bad reply");
    std::string digest(line->substr(0, space));
    // Unlike the journal, this format holds one line per request, so a second one is damage, not
    // an update.
    if (!entries.emplace(digest, Remembered{std::move(*reply)}).second) {
      return corrupt("repeated request");
    }
    order.push_back(std::move(digest));
  }
  // Trimmed only after the end line's count was compared, since that count includes the requests
  // dropped here.
  while (order.size() > capacity_) {
    entries.erase(order.front());
    order.pop_front();
  }
  order_ = std::move(order);
  entries_ = std::move(entries);
  records_ = order_.size();
  return {};
}

}  // namespace quorvel::broker::detail

namespace quorvel::broker {

RequestTrace TraceRequest(const std::filesystem::path& replyMemoryDir, const std::string& queue,
                          const std::string& correlationId, const std::string& replyTo,
                          const std::string& body, const std::string& messageId) {
  detail::ReplyMemory memory(queue, detail::replyMemoryFile(replyMemoryDir, queue));
  memory.Load(/*mend=*/false);  // the server's file: read, never written
  // A message id, when given, decides alone; the other three values are then not looked at.
  const auto found =
      memory.Find(messageId.empty() ? detail::requestDigest(correlationId, replyTo, body)
                                    : detail::messageIdDigest(messageId));
  if (!found) return RequestTrace::None;
  return found->reply ? RequestTrace::Replied : RequestTrace::Started;
}

bool RemembersRequest(const std::filesystem::path& replyMemoryDir, const std::string& queue,
                      const std::string& correlationId, const std::string& replyTo,
                      const std::string& body) {
  // A request that started without a kept reply gives false here, as does an unknown one;
  // TraceRequest tells them apart.
  return TraceRequest(replyMemoryDir, queue, correlationId, replyTo, body) == RequestTrace::Replied;
}

}  // namespace quorvel::broker
