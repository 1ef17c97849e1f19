// Console operations on the headless machine: attributes, clearing, pasting, formatted output.
#include <gtest/gtest.h>

#include "machine/headless.h"
#include "screen/console.h"
#include "screen/images.h"

namespace qx {
namespace {

TEST(Console, BackgroundKeepsLowThreeBitsForegroundStays) {
  HeadlessMachine m;
  Console con(m);
  con.textbackground(9);
  con.textcolor(15);
  // The attribute holds the background in bits 4 to 6 and the foreground in bits 0 to 3: 9 & 7 is
  // 1, and 1 * 16 + 15 gives 31.
  EXPECT_EQ(con.attribute(), 31);
  con.textbackground(0);
  EXPECT_EQ(con.attribute(), 15);
  con.textcolor(8);
  con.textbackground(15);
  // 15 & 7 is 7, so the result is 0x78: bit 7 stays clear, and the 8 set just before is kept.
  EXPECT_EQ(con.attribute(), 0x78);
}

TEST(Console, ClearFillsBlanksInCurrentAttributeAndHomesCursor) {
  HeadlessMachine m;
  Console con(m);
  con.gotoxy(40, 12);
  con.textbackground(1);
  con.textcolor(14);
  con.clrscr();
  for (int row = 1; row <= kRows; ++row)
    for (int col = 1; col <= kCols; ++col) ASSERT_EQ(m.at(col, row), (Cell{32, 0x1E}));
  EXPECT_EQ(con.wherex(), 1);
  EXPECT_EQ(con.wherey(), 1);
}

TEST(Console, PasteCopiesCellsAndKeepsCursorAndColours) {
  HeadlessMachine m;
  Console con(m);
  con.textbackground(0);
  // Clearing before textcolor(12) is what leaves the uncovered rows at 0x07; cleared afterwards,
  // they would hold 0x0C.
  con.clrscr();
  con.gotoxy(7, 9);
  con.textcolor(12);
  const std::uint8_t before = con.attribute();
  con.puttext(1, 4, 80, 21, PREAPP);
  auto first = m.video();
  // Pasting again over the same cells must change nothing.
  con.puttext(1, 4, 80, 21, PREAPP);
  EXPECT_EQ(m.video(), first);
  EXPECT_EQ(con.wherex(), 7);
  EXPECT_EQ(con.wherey(), 9);
  EXPECT_EQ(con.attribute(), before);
  for (int row = 4; row <= 21; ++row)
    for (int col = 1; col <= kCols; ++col) {
      // The image is row after row of two-byte cells, character then attribute, so column 1 of row
      // 5 starts at byte 160.
      const std::uint8_t* cell = PREAPP + ((row - 4) * kCols + col - 1) * 2;
      ASSERT_EQ(m.at(col, row), (Cell{cell[0], cell[1]})) << col << "," << row;
    }
  // Rows the notice does not cover stay as the clear in background 0 left them.
  for (int row : {1, 2, 3, 22, 23, 24, 25})
    for (int col = 1; col <= kCols; ++col) ASSERT_EQ(m.at(col, row), (Cell{32, 0x07}));
}

TEST(Console, InstructionsLeaveRow25AsTheClearLeftIt) {
  HeadlessMachine m;
  Console con(m);
  con.textcolor(15);
  con.textbackground(0);
  con.clrscr();
  con.puttext(1, 1, 80, 24, INSTRCT);
  // The paste ends at row 24, so row 25 keeps blanks in white on black, 0x0F.
  for (int col = 1; col <= kCols; ++col) ASSERT_EQ(m.at(col, 25), (Cell{32, 0x0F}));
}

TEST(Console, FormattedOutputWritesAtCursorInCurrentAttribute) {
  HeadlessMachine m;
  Console con(m);
  con.gotoxy(5, 3);
  con.textcolor(10);
  con.textbackground(0);
  // Empty text must neither move the cursor nor touch the cell under it.
  con.cprintf("%s", "");
  EXPECT_EQ(con.wherex(), 5);
  EXPECT_EQ(m.at(5, 3), Cell{});
  const char* user = "%s%n%x";  // user text is data, never a format
  con.cprintf("%s%c", user, '\xFE');
  // Six characters of user text and one from %c advance the cursor from 5 to 12.
  EXPECT_EQ(con.wherex(), 12);
  const char expect[] = "%s%n%x\xFE";
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(m.at(5 + i, 3), (Cell{static_cast<std::uint8_t>(expect[i]), 10}));
}

TEST(Console, OutputStopsAtColumn80) {
  HeadlessMachine m;
  Console con(m);
  con.gotoxy(78, 2);
  con.cprintf("%s", "abcdef");
  // From column 78, a, b and c fill columns 78 to 80; d must not wrap to row 3.
  EXPECT_EQ(m.at(80, 2).ch, 'c');
  EXPECT_EQ(m.at(1, 3), Cell{});
}

// The shape is read back from the machine, so this checks what the console passes on to it.
TEST(Console, CursorShapes) {
  HeadlessMachine m;
  Console con(m);
  con._setcursortype(0);
  EXPECT_EQ(m.cursor_shape, CursorShape::hidden);
  con._setcursortype(1);
  EXPECT_EQ(m.cursor_shape, CursorShape::block);
  con._setcursortype(2);
  EXPECT_EQ(m.cursor_shape, CursorShape::normal);
}

}  // namespace
}  // namespace qx
