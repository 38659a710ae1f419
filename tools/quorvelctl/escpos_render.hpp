#pragma once
// A readable rendering of the bytes a receipt printer takes: text as it stands, ESC/POS commands
// in brackets. "[INIT] [FEED 5]\n[SIZE 2x1] Aktiveringskode [FEED 1]\n..." Commands that end a
// printed line (LF, ESC d, ESC J, FF, the cuts) end a line of the rendering too.
//
// Known commands: ESC @ [INIT], ESC d n [FEED n], ESC J n [FEED n dots], GS ! n [SIZE WxH],
// ESC ! n [MODE 0xNN], ESC E n [BOLD on|off], ESC - n [UNDERLINE off|on|thick],
// ESC a n [ALIGN left|center|right], ESC M n [FONT A|B|C], ESC t n [CODEPAGE n],
// ESC 2 / ESC 3 n [LINE SPACING ...], ESC p m t1 t2 [DRAWER KICK pin 2|5], GS B n [REVERSE ...],
// ESC i / ESC m [CUT], GS V m [n] [CUT full|partial ...], GS k [BARCODE ...],
// GS v 0 [IMAGE WxH], GS ( x [GS ( x, N bytes]; LF, CR, HT and FF by name. Any other control
// byte, unknown command or byte that is not UTF-8 shows as hex ([0x07], [ESC 0x71]); a command
// cut short by the end of the bytes shows as [incomplete 1B 64].

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel::ctl {

// The rendering of `bytes`, ending in a line break (empty for no bytes).
std::string RenderEscPos(std::string_view bytes);

// Hex text to bytes: two digits per byte, either case; "-" is the empty byte string (as the
// USB emulator lists a zero-length write).
[[nodiscard]] Result<std::string> DecodeHex(std::string_view hex);

}  // namespace quorvel::ctl
