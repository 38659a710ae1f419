// The ESC/POS rendering of quorvelctl: the box's own printout and the commands a back end sends.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "escpos_render.hpp"

namespace quorvel::ctl {
namespace {

using namespace std::string_literals;

std::string hex(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    static const char* digits = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The writes as the USB emulator lists them, joined as the printer takes them.
std::string joined(const std::vector<std::string>& writes) {
  std::string bytes;
  for (const auto& w : writes) {
    auto decoded = DecodeHex(w);
    EXPECT_TRUE(decoded) << w;
    if (decoded) bytes += *decoded;
  }
  return bytes;
}

TEST(EscPosRender, ActivationCodePrintout) {
  // The eleven writes of the box's activation-code printout: the last puts the character size
  // back to normal for the shop's first receipt.
  const std::vector<std::string> writes{
      "1B40",   "1b6405", "1D2110",         hex("Aktiveringskode"),
      "1b6401", "1d2130", hex("K7QF-M2XP"), "1b6401",
      "1b6408", "0a1b69", "1d2100"};
  EXPECT_EQ(RenderEscPos(joined(writes)),
            "[INIT] [FEED 5]\n"
            "[SIZE 2x1] Aktiveringskode [FEED 1]\n"
            "[SIZE 4x1] K7QF-M2XP [FEED 1]\n"
            "[FEED 8]\n"
            "[LF]\n"
            "[CUT]\n"
            "[SIZE 1x1]\n");
}

TEST(EscPosRender, CommandsTextAndOddBytes) {
  struct Case {
    std::string bytes;
    std::string rendering;
  };
  const Case cases[] = {
      {"", ""},
      {"Total 12,50\n", "Total 12,50 [LF]\n"},
      {"Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac\n"},  // UTF-8 stays text
      {"\xc3(\x07\x7f\r\t", "[0xC3] ( [0x07] [0x7F] [CR] [TAB]\n"},
      {"\x1d!\x00\x1d!\x11\x1d!\x37"s, "[SIZE 1x1] [SIZE 2x2] [SIZE 4x8]\n"},
      {"\x1b"
       "E\x01\x1b-2\x1b"
       "a1\x1bM\x01\x1bt\x10\x1b!\x38",
       "[BOLD on] [UNDERLINE thick] [ALIGN center] [FONT B] [CODEPAGE 16] [MODE 0x38]\n"},
      {"\x1b"
       "2\x1b"
       "3\x18\x1bJ\x30",
       "[LINE SPACING default] [LINE SPACING 24 dots] [FEED 48 dots]\n"},
      {"\x1dV\x00\x1dV1\x1dVB\x03\x1bm"s,
       "[CUT full]\n[CUT partial]\n[CUT partial after feed 3]\n[CUT]\n"},
      {"\x1bp\x00\x19\xfa\x1bp1\x19\xfa"s, "[DRAWER KICK pin 2] [DRAWER KICK pin 5]\n"},
      {"\x1dk\x04"
       "ABC\x00\x1dkI\x03"
       "123x"s,
       "[BARCODE 4 ABC] [BARCODE 73 123] x\n"},
      {"\x1dv0\x00\x02\x00\x03\x00"
       "ABCDEFok"s,
       "[IMAGE 16x3]\nok\n"},
      {"\x1d(k\x03\x00"
       "1A2\x1d"
       "B\x01"s,
       "[GS ( k, 3 bytes] [REVERSE on]\n"},
      {"\x1bq\x1b\x01\x1dZ", "[ESC q] [ESC 0x01] [GS Z]\n"},
      // Cut short by the end of the bytes: shown, not read past.
      {"ab\x1b", "ab [incomplete 1B]\n"},
      {"\x1b"
       "d",
       "[incomplete 1B 64]\n"},
      {"\x1d(k\x05\x00"
       "12"s,
       "[incomplete 1D 28 6B 05 00 31 32]\n"},
      {"\x1dk\x02"
       "12",
       "[incomplete 1D 6B 02 31 32]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderEscPos(c.bytes), c.rendering) << hex(c.bytes);
  }
}

TEST(EscPosRender, HexDecoding) {
  EXPECT_EQ(DecodeHex("1B40ff0A"), "\x1b\x40\xff\x0a"s);
  EXPECT_EQ(DecodeHex("-"), std::string());
  EXPECT_EQ(DecodeHex(""), std::string());
  for (const char* bad : {"1", "1b4", "zz", "1g", "-1"}) {
    auto decoded = DecodeHex(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().Code(), ErrorCode::InvalidArgument);
  }
}

}  // namespace
}  // namespace quorvel::ctl
