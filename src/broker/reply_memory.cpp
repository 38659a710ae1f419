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
#include "common/durable_file.hpp"
#include "common/files.hpp"
#include "common/logger.hpp"

namespace quorvel::broker::detail {
namespace {

constexpr std::string_view kMagic = "quorvel-replies 1 ";
// Far above what kReplyMemoryCapacity short replies take; a larger file is not read.
constexpr std::size_t kMaxFileBytes = 16u << 20;
constexpr std::size_t kDigestHexDigits = 64;

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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

}  // namespace

std::filesystem::path ReplyMemoryFile(const std::filesystem::path& dir, const std::string& queue) {
  return dir / ("quorvel-replies-" + Sha256().Add(queue).Hex().substr(0, 16));
}

std::string RequestDigest(const std::string& correlationId, const std::string& replyTo,
                          const std::string& body) {
  return Sha256().AddField(correlationId).AddField(replyTo).AddField(body).Hex();
}

ReplyMemory::ReplyMemory(std::string queue, std::filesystem::path file, std::size_t capacity)
    : queue_(std::move(queue)), file_(std::move(file)), capacity_(capacity) {}

void ReplyMemory::Load() {
  if (file_.empty()) return;
  auto content = ReadFile(file_, kMaxFileBytes);
  if (!content && content.error().Code() == ErrorCode::NotFound) return;
  // A read error names the file already.
  Status parsed = content ? Parse(*content) : Status(Fail(content.error()));
  if (!content) {
    logger::Printf("Forgetting the handled requests of %s: %s", queue_, parsed.error().Text());
  } else if (!parsed) {
    logger::Printf("Forgetting the handled requests of %s: %s: %s", queue_, file_.string(),
                   parsed.error().Text());
  }
}

std::optional<std::string> ReplyMemory::Find(const std::string& digest) const {
  const auto found = replies_.find(digest);
  if (found == replies_.end()) return std::nullopt;
  return found->second;
}

Status ReplyMemory::Remember(const std::string& digest, const std::string& reply) {
  // A request handled again (sent anew, not redelivered) becomes the newest.
  if (!replies_.insert_or_assign(digest, reply).second) std::erase(order_, digest);
  order_.push_back(digest);
  while (order_.size() > capacity_) {
    replies_.erase(order_.front());
    order_.pop_front();
  }
  if (file_.empty()) return {};
  return ReplaceFile(file_, Serialize());
}

std::string ReplyMemory::Serialize() const {
  std::string content = std::string(kMagic) + toHex(queue_) + "\n";
  for (const auto& digest : order_) {
    const std::string& reply = replies_.at(digest);
    content += digest + " " + (reply.empty() ? "-" : toHex(reply)) + "\n";
  }
  content += "end " + std::to_string(order_.size()) + " " + Sha256().Add(content).Hex() + "\n";
  return content;
}

Status ReplyMemory::Parse(const std::string& content) {
  const auto corrupt = [](const std::string& why) {
    return Fail("corrupt: " + why, ErrorCode::Decode);
  };
  std::deque<std::string> order;
  std::unordered_map<std::string, std::string> replies;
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
    const std::size_t lineStart = content.size() - rest.size();
    const auto line = nextLine();
    if (!line) return corrupt("no end line");
    if (line->starts_with("end ")) {
      const std::string_view fields = line->substr(4);
      const std::size_t space = fields.find(' ');
      std::size_t count = 0;
      const auto [end, error] = std::from_chars(fields.data(), fields.data() + space, count);
      if (space == std::string_view::npos || error != std::errc() || end != fields.data() + space ||
          count != order.size()) {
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
    if (!reply || (replyHex != "-" && reply->empty())) return corrupt("bad reply");
    std::string digest(line->substr(0, space));
    if (!replies.emplace(digest, std::move(*reply)).second) return corrupt("repeated request");
    order.push_back(std::move(digest));
  }
  while (order.size() > capacity_) {
    replies.erase(order.front());
    order.pop_front();
  }
  order_ = std::move(order);
  replies_ = std::move(replies);
  return {};
}

}  // namespace quorvel::broker::detail

namespace quorvel::broker {

bool RemembersRequest(const std::filesystem::path& replyMemoryDir, const std::string& queue,
                      const std::string& correlationId, const std::string& replyTo,
                      const std::string& body) {
  detail::ReplyMemory memory(queue, detail::ReplyMemoryFile(replyMemoryDir, queue));
  memory.Load();
  return memory.Find(detail::RequestDigest(correlationId, replyTo, body)).has_value();
}

}  // namespace quorvel::broker
