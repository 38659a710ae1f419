#pragma once
// The replies of the last requests a command server handled, so that a request the broker
// delivers again (after a lost connection, or after the daemon ended before its acknowledgement
// reached the broker) is answered without running its handler a second time: a receipt is never
// printed twice.
//
// A request is known only by a digest of its correlation id, its reply-to and its body: a
// requester that reuses a correlation id for another request, or the same body with another
// reply-to, gets its handler run. Nothing but digests and replies is kept.
//
// With a file, the memory survives the process: it is read when the server starts and replaced
// crash-safely (common/durable_file.hpp) after every handled request that changed something
// (not read-only, common/action.hpp), before its reply and acknowledgement go out. A file that
// cannot be read or does not check out is logged once and the memory starts empty.
//
// File format (text, one line each): "quorvel-replies 1 <queue name in hex>", then one line per
// request, oldest first, "<request digest, 64 hex digits> <reply in hex, or - when empty>", then
// "end <number of requests> <SHA-256 of every byte before this line, hex>".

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

// The file that keeps the memory of `queue` in `dir`: "quorvel-replies-<16 hex digits>", named by
// a digest of the queue name, so that no queue name (which the back end chooses) makes a path.
std::filesystem::path ReplyMemoryFile(const std::filesystem::path& dir, const std::string& queue);

// SHA-256 (hex) of the request's correlation id, reply-to and body, each length-prefixed.
std::string RequestDigest(const std::string& correlationId, const std::string& replyTo,
                          const std::string& body);

class ReplyMemory {
 public:
  // `file` empty: kept in memory only.
  explicit ReplyMemory(std::string queue, std::filesystem::path file = {},
                       std::size_t capacity = kReplyMemoryCapacity);

  // Reads the file; a missing file is an empty memory. A file that cannot be read or parsed
  // logs "Forgetting the handled requests of <queue>: <why>" and leaves the memory empty (the
  // next Remember replaces the file).
  void Load();

  std::optional<std::string> Find(const std::string& digest) const;

  // Remembers the reply and rewrites the file before returning. The error names what failed
  // (the memory itself holds the reply either way).
  [[nodiscard]] Status Remember(const std::string& digest, const std::string& reply);

  std::size_t Size() const { return order_.size(); }

  // The file's content for the memory (exposed for tests) and its reading.
  std::string Serialize() const;
  [[nodiscard]] Status Parse(const std::string& content);

 private:
  const std::string queue_;
  const std::filesystem::path file_;
  const std::size_t capacity_;
  std::deque<std::string> order_;  // digests, oldest first
  std::unordered_map<std::string, std::string> replies_;
};

}  // namespace quorvel::broker::detail
