// fieldtry: tries the field editor on the terminal. Shows the MOD artist page and cycles through
// a few fields of every kind with Tab and Shift-Tab (Enter moves on like Tab, PgUp goes to the
// first field, PgDn to the last); Enter in the last field ends the run and prints the texts.
#include <cstdio>
#include <string>

#include "input/getit.h"
#include "machine/terminal/terminal_machine.h"
#include "screen/console.h"
#include "screen/images.h"

namespace {

struct Place {
  const char* label;
  int xstart, y, xend, type;
};

// clang-format off
const Place fields[] = {
    {"handle",       14,  8, 32, qx::kTextField},
    {"age",          73,  8, 74, qx::kDigitsField},
    {"voice phone",  20,  9, 32, qx::kPhoneField},
    {"alt. phone",   51,  9, 63, qx::kPhoneField},
    {"single digit", 27, 15, 27, qx::kDigitField},
    {"letter",       41, 15, 41, qx::kLetterField},
    {"yes/no",       71, 17, 71, qx::kYesNoField},
    {"minutes",      41, 22, 42, qx::kDigitsField},
    {"size",         63, 22, 68, qx::kDigitsField},
};
// clang-format on
constexpr int kFields = sizeof fields / sizeof fields[0];

}  // namespace

int main() {
  std::string error;
  auto term = qx::TerminalMachine::open(error);
  if (!term) {
    std::fprintf(stderr, "fieldtry: %s\n", error.c_str());
    return 2;
  }
  static char inputs[kFields][80] = {};
  int at = 0;
  try {
    qx::Console con(*term);
    con._setcursortype(0);
    con.textbackground(0);
    con.clrscr();
    con.puttext(1, 1, 80, 25, qx::MOD01);
    // Row 15 is the page's empty message line: room for the two kinds the forms do not use.
    con.gotoxy(13, 15);
    con.textcolor(8);
    con.cprintf("%s", "Single digit [ ]    Letter [ ]");
    for (;;) {
      const Place& f = fields[at];
      const int ec = qx::getit(con, f.xstart, f.y, f.xend, f.type, 9, 0, 8, 0, '\xFA', inputs[at]);
      if (ec == 13 && at == kFields - 1) break;
      if (ec == 9 || ec == 13) at = (at + 1) % kFields;
      if (ec == 15) at = (at + kFields - 1) % kFields;
      if (ec == 73) at = 0;
      if (ec == 81) at = kFields - 1;
    }
    term->finish(0);
  } catch (const qx::RunEnded&) {
    return term->exit_status();
  }
  for (int i = 0; i < kFields; ++i) std::printf("%-12s \"%s\"\n", fields[i].label, inputs[i]);
  return term->exit_status();
}
