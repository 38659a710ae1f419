#pragma once
// Which USB devices are the box's peripherals, and what kind each one is.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel::discovery {

inline constexpr const char* kAllowListFileName = "allowed_peripherals.txt";

// "04b8:0202": vendor and product as four lower-case hex digits each.
std::string DeviceIdentity(uint16_t vendorId, uint16_t productId);

// The peripheral type for an identity ("RECEIPT_PRINTER", ...), or empty when unknown.
std::string TypeForIdentity(std::string_view identity);

// The whole allow-list file, read now; nothing is cached so edits apply at the next look.
[[nodiscard]] Result<std::string> ReadAllowList(const std::string& path);

// The file is free text: a device is allowed when its identity occurs anywhere in it.
inline bool IsAllowed(std::string_view identity, std::string_view allowList) {
  return allowList.find(identity) != std::string_view::npos;
}

// The ids an allow-list names. The file is free text (IsAllowed looks for an identity anywhere
// in it), so every "vvvv:pppp" of lower-case hex digits in it counts, in order, each once.
std::vector<std::string> AllowListIds(std::string_view text);

}  // namespace quorvel::discovery
