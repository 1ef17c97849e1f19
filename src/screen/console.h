// The console operations the program writes the text screen with: clear, paste an image, move
// the cursor, set colours, formatted output at the cursor, cursor shape, and the keyboard. They
// act on the machine's video memory and on the current attribute kept here.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace qx {

class Console {
 public:
  explicit Console(Machine& m) : m_(m) {}

  void clrscr();
  // Copies (right-left+1) x (bottom-top+1) cells from `image` (character, attribute pairs,
  // row by row) into that rectangle. The current attribute and the cursor stay.
  void puttext(int left, int top, int right, int bottom, const std::uint8_t* image);
  void gotoxy(int col, int row);
  int wherex() const;
  int wherey() const;
  void textcolor(int colour);       // foreground 0-15
  void textbackground(int colour);  // background: only the low three bits count
  // Formatted output at the cursor in the current attribute. Callers pass user text only as an
  // argument of "%s", never as the format.
  void cprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void _setcursortype(int shape);  // 0 hidden, 1 solid block, 2 normal
  int getch();
  int kbhit();
  bool pasted() const { return m_.pasted(); }  // the code getch took last came from a paste
  void delay(int ms);

  std::uint8_t attribute() const { return attr_; }
  Machine& machine() { return m_; }

 private:
  void put(std::uint8_t ch);
  Machine& m_;
  std::uint8_t attr_ = 7;  // current attribute: light grey on black, as DOS starts
};

}  // namespace qx
