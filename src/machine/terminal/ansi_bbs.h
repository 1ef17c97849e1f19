// The escape sequences a bulletin board's caller is sent: the ANSI-BBS set, what ANSI.SYS knew
// and the BBS terminals of today draw, and two modes they all keep. Every other sequence (the
// alternate screen, bracketed paste, synchronised updates, status queries, window requests,
// palette strings) is taken out of the bytes that go to such a caller: a BBS terminal ignores it
// at best and shows it as text at worst.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Whether `seq` (a whole escape sequence, from its ESC) is one of the ANSI-BBS set:
//   CSI n;m H and f   cursor position (CUP, HVP)
//   CSI n A B C D     cursor up, down, forward, back
//   CSI ... m         colours and attributes (SGR)
//   CSI n J, CSI n K  erase in the screen, in the line (n from 0 to 2)
//   CSI ? 7 h/l       autowrap on and off (DECAWM)
//   CSI ? 25 h/l      the cursor shown and hidden (DECTCEM)
bool ansi_bbs_sequence(std::string_view seq);

// `bytes` with every escape sequence outside the ANSI-BBS set taken out. A sequence cut short
// at the end of `bytes` is kept as it is.
std::string ansi_bbs_only(std::string_view bytes);

}  // namespace qx
