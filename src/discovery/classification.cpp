#include "discovery/classification.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quorvel::discovery {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
    {"04b8:0202", "RECEIPT_PRINTER"},
    {"04b8:0e20", "RECEIPT_PRINTER"},
    {"03f0:0f56", "RECEIPT_PRINTER"},
    {"1504:0101", "RECEIPT_PRINTER"},
    {"154f:1300", "RECEIPT_PRINTER"},
    {"154f:154f", "RECEIPT_PRINTER"},
    {"0a5f:011c", "BARCODE_PRINTER"},
    {"0a5f:0185", "BARCODE_PRINTER"},
    {"06e5:0001", "CASH_DRAWER"},
}};

// A list of a few IDs is a few bytes; anything this big is not an allow-list.
constexpr size_t kMaxAllowListBytes = 1 << 20;

}  // namespace

std::string DeviceIdentity(uint16_t vendorId, uint16_t productId) {
  return fmt::format("{:04x}:{:04x}", vendorId, productId);
}

std::string TypeForIdentity(std::string_view identity) {
  for (const auto& [id, type] : kTypes) {
    if (id == identity) return std::string(type);
  }
  return {};
}

Result<std::string> ReadAllowList(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)), ErrorCode::Io);
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)), ErrorCode::Io);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxAllowListBytes) {
      ::close(fd);
      return Fail(fmt::format("read {}: file larger than {} bytes", path, kMaxAllowListBytes),
                  ErrorCode::Io);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace quorvel::discovery
