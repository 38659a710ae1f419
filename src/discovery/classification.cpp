/*
 * Gives a USB device its "vvvv:pppp" text, looks up the peripheral type for that text and finds
 * such texts in an allow-list. One scanner reads the list; the yes/no check and the id listing
 * differ only in the callback they hand it. Nothing is kept between calls: the caller reads the
 * file and passes its text in.
 */
#include "discovery/classification.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "peripheral/peripheral.hpp"  // the type names of the record (apispec)

namespace quorvel::discovery {
namespace {

// Lookup compares byte for byte, so a key with upper-case digits would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
    {"04b8:0202", apispec::kReceiptPrinter},
    {"04b8:0e20", apispec::kReceiptPrinter},
    {"03f0:0f56", apispec::kReceiptPrinter},
    {"1504:0101", apispec::kReceiptPrinter},
    {"154f:1300", apispec::kReceiptPrinter},
    {"154f:154f", apispec::kReceiptPrinter},
    {"0a5f:011c", apispec::kBarcodePrinter},
    {"0a5f:0185", apispec::kBarcodePrinter},
    {"06e5:0001", apispec::kCashDrawer},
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

bool ScanAllowList(std::string_view text, const std::function<bool(std::string_view id)>& found) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  constexpr std::size_t kIdSize = 9;  // "vvvv:pppp"
  // Adding to `at` rather than subtracting from the size keeps a text shorter than nine bytes from
  // wrapping around. The step stays one byte even after a match, so "1111:2222:3333" gives both
  // "1111:2222" and "2222:3333".
  for (std::size_t at = 0; at + kIdSize <= text.size(); ++at) {
    bool match = text[at + 4] == ':';
    for (std::size_t i = 0; match && i < kIdSize; ++i) {
      if (i != 4 && !hex(text[at + i])) match = false;
    }
    if (match && found(text.substr(at, kIdSize))) return true;
  }
  return false;
}

bool IsAllowed(std::string_view identity, std::string_view allowList) {
  return ScanAllowList(allowList, [&](std::string_view id) { return id == identity; });
}

std::vector<std::string> AllowListIds(std::string_view text) {
  std::vector<std::string> ids;
  // The views stay valid when `ids` grows and moves its strings.
  std::unordered_set<std::string_view> seen;  // views into `text`
  ScanAllowList(text, [&](std::string_view id) {
    if (seen.insert(id).second) ids.emplace_back(id);
    return false;
  });
  return ids;
}

}  // namespace quorvel::discovery
