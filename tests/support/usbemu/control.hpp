#pragma once
// The emulator's control protocol: one command per line, one reply line per command, "ok ..." or
// "error <text>". README.md lists the commands.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "usbemu/usbemu.hpp"

namespace quorvel::usbemu {

// The socket's name inside the control directory, and the file holding UMOCKDEV_DIR.
inline constexpr const char* kControlSocketName = "usbemu.sock";
inline constexpr const char* kEnvFileName = "umockdev.env";

// receipt-printer, label-printer, cash-drawer, cash-drawer-2in, in-only-printer, and the
// kinds of Shapes().
[[nodiscard]] Result<DeviceSpec> SpecForKind(std::string_view kind);

// Runs one command line against the testbed. Sets `quit` for "quit".
std::string RunControlCommand(Testbed& testbed, std::string_view line, bool& quit);

// Client side: sends one line to the emulator's socket in `controlDir` and gives its reply,
// waiting for it at most `timeout` when one is given ("no reply within ..." after it).
[[nodiscard]] Result<std::string> SendControl(
    const std::filesystem::path& controlDir, const std::string& line,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quorvel::usbemu
