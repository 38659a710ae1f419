#pragma once
// Which USB devices are the box's peripherals, and what kind each one is.

#include <cstdint>
#include <functional>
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

// The allow-list's one reading, for the monitor, the status snapshot and quorvelctl. The file
// is free text: every "vvvv:pppp" of lower-case hex digits in it names a device, wherever it
// stands (inside a word, overlapping another one). Upper-case digits name nothing: the monitor
// matches the lower-case identity byte for byte. `found` is called with each id in the order
// it starts, repeats included, until it returns true; gives whether one did.
bool ScanAllowList(std::string_view text, const std::function<bool(std::string_view id)>& found);

// Whether the allow-list names the identity (`DeviceIdentity`'s form).
bool IsAllowed(std::string_view identity, std::string_view allowList);

// The ids an allow-list names, in order, each once.
std::vector<std::string> AllowListIds(std::string_view text);

}  // namespace quorvel::discovery
