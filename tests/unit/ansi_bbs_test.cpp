// The sequences a board's caller is sent: the ANSI-BBS set kept, every other sequence taken out
// whole (CSI, OSC to BEL or ST, two-byte escapes), the text around them kept, a sequence cut
// short at the end kept as it is.
#include "machine/terminal/ansi_bbs.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(AnsiBbs, TheSetIsKeptAndEverythingElseTakenOut) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  const Row rows[] = {
      {"moves, colours, erasing", "\x1b[H\x1b[12;40H\x1b[3A\x1b[B\x1b[10C\x1b[D\x1b[0;1;37;44m"
                                  "\x1b[m\x1b[2J\x1b[J\x1b[1K\x1b[K\x1b[5;5f",
       "\x1b[H\x1b[12;40H\x1b[3A\x1b[B\x1b[10C\x1b[D\x1b[0;1;37;44m\x1b[m\x1b[2J\x1b[J\x1b[1K"
       "\x1b[K\x1b[5;5f"},
      {"autowrap and the cursor", "\x1b[?7l\x1b[?25l\x1b[?25h\x1b[?7h",
       "\x1b[?7l\x1b[?25l\x1b[?25h\x1b[?7h"},
      {"the alternate screen, paste, synchronised updates", "a\x1b[?1049hb\x1b[?2004h\x1b[?2026lc",
       "abc"},
      {"status queries, attributes, window requests", "\x1b[5nx\x1b[6n\x1b[c\x1b[8;25;80ty", "xy"},
      {"cursor shapes, ECH, scroll regions", "\x1b[2 q\x1b[?6c\x1b[5X\x1b[1;24r.", "."},
      {"OSC palette strings, to BEL and to ST", "\x1b]4;1;#ff0000\x07" "a\x1b]104\x1b\\b", "ab"},
      {"two-byte escapes", "\x1b" "7\x1b" "8\x1b" "c!", "!"},
      {"a private mode among several", "\x1b[?7;1049h.", "."},
      {"ED 3 (scrollback)", "\x1b[3J.", "."},
      {"a broken CSI: the byte that broke it is text", "\x1b[1;\rx", "\rx"},
      {"cut short at the end", "ab\x1b[12;", "ab\x1b[12;"},
      {"code page 437 text", "\xc9\xcd\xbb\xff", "\xc9\xcd\xbb\xff"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ansi_bbs_only(r.in), r.out);
  }
}

}  // namespace
}  // namespace qx
