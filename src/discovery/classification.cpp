#include "discovery/classification.hpp"

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"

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
  return ReadFile(path, kMaxAllowListBytes);
}

std::vector<std::string> AllowListIds(std::string_view text) {
  const auto hex = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  };
  std::vector<std::string> ids;
  for (std::size_t at = 0; at + 9 <= text.size(); ++at) {
    bool match = text[at + 4] == ':';
    for (std::size_t i = 0; match && i < 9; ++i) {
      if (i != 4 && !hex(text[at + i])) match = false;
    }
    if (!match) continue;
    std::string id(text.substr(at, 9));
    bool seen = false;
    for (const auto& known : ids)
      seen = seen || known == id;
    if (!seen) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace quorvel::discovery
