/*
 * Renders a stream of ESC/POS printer bytes as readable text, with commands as bracketed tokens
 * such as [BOLD on], and decodes hex text into such bytes. The renderer walks the bytes with one
 * position: the main loop looks at the byte there and picks a handler, and the handler moves the
 * position past what it consumed. Printable text gathers in a buffer that is flushed before the
 * next token, which keeps text and commands in their order. A command cut short by the end of the
 * input is shown as incomplete and consumes the rest.
 */
#include "escpos_render.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace quorvel::ctl {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kGs = 0x1D;

// Length of the UTF-8 sequence at the start of `rest`, or 0 when it is not one.
std::size_t utf8Length(std::string_view rest) {
  // The caller must pass at least one byte; text() does, as it runs only while bytes remain.
  const auto lead = static_cast<std::uint8_t>(rest[0]);
  std::size_t length = 0;
  // The ranges leave out bytes that cannot start a valid sequence: 0xC0 and 0xC1 would encode
  // ASCII in two bytes, and 0xF5 upward lies beyond U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (rest.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 must leave 0x80.
    if ((static_cast<std::uint8_t>(rest[i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::string hexBytes(std::string_view bytes) {
  std::string out;
  // Taken as unsigned char so that bytes from 0x80 up do not become negative numbers where char is
  // signed.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// The name ESC/POS uses for the byte after ESC or GS: the character when printable.
std::string commandLetter(std::uint8_t c) {
  // The space, 0x20, is shown as hex too, as it would be invisible inside a token.
  if (c > 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
  return fmt::format("0x{:02X}", c);
}

// Several switches take either 0/1 or the digits '0'/'1'.
int switchValue(std::uint8_t n) {
  // The digit '1' (0x31) and the byte 1 both give 1; bytes that are not digits pass through
  // unchanged.
  return n >= '0' && n <= '9' ? n - '0' : n;
}

// Holds a view and not a copy, so the bytes must outlive the object. Every handler has to advance
// the position by at least one byte, or the loop in Run() would not end.
class Renderer {
 public:
  explicit Renderer(std::string_view bytes) : bytes_(bytes) {}

  std::string Run() {
    while (at_ < bytes_.size()) {
      const auto c = static_cast<std::uint8_t>(bytes_[at_]);
      if (c == kEsc) {
        esc();
      } else if (c == kGs) {
        gs();
      } else if (c == 0x0A) {
        command(1, "[LF]", true);
      } else if (c == 0x0C) {
        command(1, "[FF]", true);
      } else if (c == 0x0D) {
        command(1, "[CR]");
      } else if (c == 0x09) {
        command(1, "[TAB]");
      } else if (c < 0x20 || c == 0x7F) {
        command(1, fmt::format("[0x{:02X}]", c));
      } else {
        text();
      }
    }
    flushText();
    // Output that is not empty ends with a newline; empty input stays empty.
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    return out_;
  }

 private:
  // Parameter byte `i` of the command at the current position, if the bytes hold it.
  std::optional<std::uint8_t> param(std::size_t i) const {
    // Index 0 is the ESC or GS byte itself and 1 the letter after it. Callers dereference the
    // result only after complete() has confirmed the length.
    if (at_ + i >= bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_ + i]);
  }

  void token(const std::string& text, bool endsLine) {
    // Tokens on one line are parted by a space; at the start of the output or of a line there is
    // none.
    if (!out_.empty() && out_.back() != '\n') out_ += ' ';
    out_ += text;
    if (endsLine) out_ += '\n';
  }

  void flushText() {
    if (pendingText_.empty()) return;
    token(pendingText_, false);
    pendingText_.clear();
  }

  // A command of `length` bytes at the current position.
  void command(std::size_t length, const std::string& text, bool endsLine = false) {
    // Waiting text comes before this command in the stream, so it has to be written first.
    flushText();
    token(text, endsLine);
    at_ += length;
  }

  // A command that the end of the bytes cut short: shows what there is.
  void incomplete() {
    command(bytes_.size() - at_, "[incomplete " + hexBytes(bytes_.substr(at_)) + "]");
  }

  // The command needs `length` bytes; when the bytes end first, shows what there is.
  bool complete(std::size_t length) {
    // A false result means that the remaining bytes are already shown and consumed: the caller
    // must return without writing a token.
    if (at_ + length <= bytes_.size()) return true;
    incomplete();
    return false;
  }

  void text() {
    const std::string_view rest = bytes_.substr(at_);
    const auto c = static_cast<std::uint8_t>(rest[0]);
    if (c < 0x80) {
      pendingText_ += static_cast<char>(c);
      ++at_;
      return;
    }
    const std::size_t length = utf8Length(rest);
    if (length == 0) {
      // Shows a single byte and moves on by one, so one bad byte does not swallow valid text
      // behind it.
      command(1, fmt::format("[0x{:02X}]", c));
      return;
    }
    pendingText_ += rest.substr(0, length);
    at_ += length;
  }

  void esc() {
    if (!complete(2)) return;
    const std::uint8_t letter = *param(1);
    // Serves the commands made of ESC, a letter and one parameter; describe turns that parameter
    // into the token.
    auto withOne = [&](auto describe, bool endsLine = false) {
      if (!complete(3)) return;
      command(3, describe(*param(2)), endsLine);
    };
    switch (letter) {
      case '@':
        command(2, "[INIT]");
        return;
      case 'd':
        return withOne([](int n) { return fmt::format("[FEED {}]", n); }, true);
      case 'J':
        return withOne([](int n) { return fmt::format("[FEED {} dots]", n); }, true);
      case '!':
        return withOne([](int n) { return fmt::format("[MODE 0x{:02X}]", n); });
      case 'E':
        return withOne([](int n) { return std::string(n & 1 ? "[BOLD on]" : "[BOLD off]"); });
      case '-':
        return withOne([](std::uint8_t n) {
          static const char* kinds[] = {"off", "on", "thick"};
          // The limit of 2 guards the array index: '2' gives "thick", while '5' gives 5 and is
          // shown as the raw 0x35.
          const int value = switchValue(n);
          return value <= 2 ? fmt::format("[UNDERLINE {}]", kinds[value])
                            : fmt::format("[UNDERLINE 0x{:02X}]", n);
        });
      case 'a':
        return withOne([](std::uint8_t n) {
          static const char* sides[] = {"left", "center", "right"};
          const int value = switchValue(n);
          return value <= 2 ? fmt::format("[ALIGN {}]", sides[value])
                            : fmt::format("[ALIGN 0x{:02X}]", n);
        });
      case 'M':
        return withOne([](std::uint8_t n) {
          const int value = switchValue(n);
          return value <= 2 ? fmt::format("[FONT {}]", static_cast<char>('A' + value))
                            : fmt::format("[FONT 0x{:02X}]", n);
        });
      case 't':
        return withOne([](int n) { return fmt::format("[CODEPAGE {}]", n); });
      case '2':
        command(2, "[LINE SPACING default]");
        return;
      case '3':
        return withOne([](int n) { return fmt::format("[LINE SPACING {} dots]", n); });
      case 'i':
      case 'm':
        command(2, "[CUT]", true);
        return;
      case 'p':
        if (!complete(5)) return;
        // The command is five bytes long; its last two are consumed but not shown. A parameter of
        // 0 or '0' selects pin 2, any other value pin 5.
        command(5, fmt::format("[DRAWER KICK pin {}]", switchValue(*param(2)) == 0 ? 2 : 5));
        return;
      default:
        // The length of an unknown command is not known, so only its two bytes are taken; any
        // parameters are then read as ordinary input.
        command(2, "[ESC " + commandLetter(letter) + "]");
    }
  }

  void gs() {
    if (!complete(2)) return;
    const std::uint8_t letter = *param(1);
    switch (letter) {
      case '!': {
        if (!complete(3)) return;
        const std::uint8_t n = *param(2);
        // The high half of the byte is the width and the low half the height, each stored less
        // one: 0x11 gives 2x2 and 0x10 gives 2x1.
        command(3, fmt::format("[SIZE {}x{}]", (n >> 4) + 1, (n & 0x0F) + 1));
        return;
      }
      case 'B':
        if (!complete(3)) return;
        command(3, *param(2) & 1 ? "[REVERSE on]" : "[REVERSE off]");
        return;
      case 'V': {
        if (!complete(3)) return;
        const std::uint8_t m = *param(2);
        // These forms are three bytes long. The others carry a fourth, the feed, so they must be
        // told apart before the longer length is demanded.
        if (m == 0 || m == '0') return command(3, "[CUT full]", true);
        if (m == 1 || m == '1') return command(3, "[CUT partial]", true);
        if (!complete(4)) return;
        const char* kind = m == 65 ? "full" : m == 66 ? "partial" : nullptr;
        if (kind == nullptr)
          return command(4, fmt::format("[CUT 0x{:02X} {}]", m, *param(3)), true);
        return command(4, fmt::format("[CUT {} after feed {}]", kind, *param(3)), true);
      }
      case 'k':
        return barcode();
      case 'v':
        return image();
      case '(': {
        // GS ( x pL pH, then pL + 256 pH bytes of data.
        if (!complete(5)) return;
        // Low byte first: pL = 3 and pH = 1 give 3 + 256 = 259 data bytes.
        const std::size_t length = *param(3) + 256u * *param(4);
        if (!complete(5 + length)) return;
        command(5 + length, fmt::format("[GS ( {}, {} bytes]", commandLetter(*param(2)), length));
        return;
      }
      default:
        command(2, "[GS " + commandLetter(letter) + "]");
    }
  }

  // GS k m d1...dk NUL (m 0-6), or GS k m n d1...dn (m 65-73).
  void barcode() {
    if (!complete(3)) return;
    const std::uint8_t m = *param(2);
    std::size_t dataStart = 3, length = 0, end = 0;
    if (m <= 6) {
      const auto nul = bytes_.find('\0', at_ + dataStart);
      // Without the closing NUL the end of the data is unknown, so all that remains is shown as
      // incomplete.
      if (nul == std::string_view::npos) return incomplete();
      length = nul - (at_ + dataStart);
      // The extra one is the NUL: for m = 4 with data "AB", the length is 2 and the command takes
      // 3 + 2 + 1 = 6 bytes.
      end = dataStart + length + 1;
    } else {
      if (!complete(4)) return;
      dataStart = 4;
      length = *param(3);
      end = dataStart + length;
      if (!complete(end)) return;
    }
    command(end, fmt::format("[BARCODE {} {}]", m, bytes_.substr(at_ + dataStart, length)));
  }

  // GS v 0 m xL xH yL yH, then (xL + 256 xH) * (yL + 256 yH) bytes of raster data.
  void image() {
    if (!complete(3)) return;
    // Only two bytes are consumed here, so the third is looked at again as the start of something
    // new.
    if (*param(2) != '0') return command(2, "[GS v]");
    if (!complete(8)) return;
    const std::size_t widthBytes = *param(4) + 256u * *param(5);
    const std::size_t height = *param(6) + 256u * *param(7);
    if (!complete(8 + widthBytes * height)) return;
    // One byte holds eight dots across: xL = 48 and yL = 100, with both high bytes 0, skip 8 +
    // 4800 bytes and show 384x100.
    command(8 + widthBytes * height, fmt::format("[IMAGE {}x{}]", widthBytes * 8, height), true);
  }

  std::string_view bytes_;
  // Index of the next byte to render; since lengths are checked before it moves, it does not pass
  // the end of the bytes.
  std::size_t at_ = 0;
  std::string out_;
  // Text seen since the last token; it becomes one token when a command or the end of the input
  // flushes it.
  std::string pendingText_;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string RenderEscPos(std::string_view bytes) {
  return Renderer(bytes).Run();
}

Result<std::string> DecodeHex(std::string_view hex) {
  // A lone "-" stands for no bytes, a visible way to write what an empty argument also gives.
  if (hex == "-") return std::string();
  // An even length also guarantees that hex[i + 1] exists in the loop below.
  if (hex.size() % 2 != 0) {
    return Fail(fmt::format("\"{}\" is not hex: an odd number of digits", hex),
                ErrorCode::InvalidArgument);
  }
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) {
      return Fail(fmt::format("\"{}\" is not hex", hex), ErrorCode::InvalidArgument);
    }
    // The first digit of a pair is the high half: "1B" gives 1 * 16 + 11 = 27.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace quorvel::ctl
