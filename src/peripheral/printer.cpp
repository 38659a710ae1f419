#include <fmt/printf.h>

#include "common/logger.hpp"
#include "peripheral/exchange.hpp"
#include "peripheral/peripheral.hpp"

namespace quorvel::peripheral {
namespace {

constexpr const char* kInitHex = "1B40";
constexpr const char* kCutHex = "0A1B69";
constexpr const char* kActivationLabel = "Aktiveringskode";

// Two hex digits per byte, either case; nothing for an odd length or a non-hex digit.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

// The box's own ESC/POS commands: their outcome is not reported.
void printHex(const Peripheral& printer, const std::string& hex) {
  if (std::optional<std::string> bytes = decodeHex(hex)) (void)printer.Print(*bytes);
}

}  // namespace

ActionResult Peripheral::Print(std::string_view payload) const {
  const auto timeout = GetTransferTimeouts().write;
  return detail::Exchange(
      *this, usb::Direction::Out,
      [&](const usb::Interface& interface,
          const usb::EndpointInfo& endpoint) -> std::optional<ActionResult> {
        auto out = interface.Out(endpoint.number);
        if (!out) return ActionResult{"", out.error()};
        auto written =
            out->Write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, timeout);
        if (!written) return ActionResult{"", written.error()};
        if (*written > 0) return ActionResult{"OK", std::nullopt};
        logger::Printf("%s.Write([1]): %d bytes written, returned error is %s",
                       endpoint.Description(), *written, "<nil>");
        return ActionResult{"", Error("could not write data to " + endpoint.Description())};
      },
      ActionResult{"NOT OK", std::nullopt});
}

void Peripheral::Println(std::string_view payload) const {
  (void)Print(payload);
  Feed(1);
}

void Peripheral::InitPrint() const {
  printHex(*this, kInitHex);
}

void Peripheral::Feed(int n) const {
  // ESC d takes one byte; "1B640%d" only holds it for a single digit.
  if (n < 0 || n > 9) return;
  printHex(*this, fmt::sprintf("1B640%d", n));
}

void Peripheral::SetFontSize(int size) const {
  const char* sizeHex = size == 2 ? "20" : size == 3 ? "30" : "10";
  printHex(*this, std::string("1D21") + sizeHex);
}

void Peripheral::CutPaper() const {
  printHex(*this, kCutHex);
}

void Peripheral::PrintActivationCode(std::string_view code) const {
  // Each step is an exchange of its own; the reservation keeps other commands' writes from
  // landing between them.
  std::shared_ptr<usb::Device> device = Peripherals().DeviceFor(VendorId, ProductId);
  std::unique_lock<std::recursive_mutex> reservation;
  if (device) reservation = device->Reserve();
  InitPrint();
  Feed(5);
  SetFontSize(1);
  Println(kActivationLabel);
  SetFontSize(3);
  Println(code);
  Feed(8);
  CutPaper();
}

}  // namespace quorvel::peripheral
