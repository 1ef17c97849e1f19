#include "screen/console.h"

#include <cstdarg>
#include <cstdio>

namespace qx {

void Console::clrscr() {
  for (int row = 1; row <= kRows; ++row)
    for (int col = 1; col <= kCols; ++col) m_.at(col, row) = Cell{32, attr_};
  gotoxy(1, 1);
}

void Console::puttext(int left, int top, int right, int bottom, const std::uint8_t* image) {
  for (int row = top; row <= bottom; ++row)
    for (int col = left; col <= right; ++col) {
      m_.at(col, row) = Cell{image[0], image[1]};
      image += 2;
    }
}

void Console::gotoxy(int col, int row) {
  // Off the screen the cursor stays put; column 81 is allowed, one behind the last cell of a
  // row, where a full field ending in column 80 has its cursor.
  if (col < 1 || col > kCols + 1 || row < 1 || row > kRows) return;
  m_.cursor_col = col;
  m_.cursor_row = row;
}

int Console::wherex() const { return m_.cursor_col; }
int Console::wherey() const { return m_.cursor_row; }

void Console::textcolor(int colour) {
  attr_ = static_cast<std::uint8_t>((attr_ & 0x70) | (colour & 15));
}

void Console::textbackground(int colour) {
  attr_ = static_cast<std::uint8_t>((attr_ & 0x0F) | ((colour & 7) << 4));
}

void Console::put(std::uint8_t ch) {
  // The cursor may stand one column behind the last cell of a row (a full field's end), but
  // nothing is ever written past column 80.
  if (m_.cursor_col <= kCols) m_.at(m_.cursor_col, m_.cursor_row) = Cell{ch, attr_};
  if (m_.cursor_col <= kCols) ++m_.cursor_col;
}

void Console::cprintf(const char* format, ...) {
  char text[kCols * 2 + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  for (int i = 0; i < n && i < static_cast<int>(sizeof text) - 1; ++i)
    put(static_cast<std::uint8_t>(text[i]));
}

void Console::_setcursortype(int shape) {
  m_.cursor_shape = shape == 0 ? CursorShape::hidden
                    : shape == 1 ? CursorShape::block
                                 : CursorShape::normal;
}

int Console::getch() { return m_.getch(); }
int Console::kbhit() { return m_.kbhit() ? 1 : 0; }
void Console::delay(int ms) { m_.delay(ms); }

}  // namespace qx
