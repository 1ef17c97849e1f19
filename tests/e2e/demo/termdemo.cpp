// termdemo: the terminal machine showing one screen, for the lifecycle tests and for trying a
// terminal by hand. It fades the main menu image in and reads keys, showing the last key codes on
// the bottom row. Keys: f fade out and in, c colour cycle until a key, n wait in a tight key test
// (the menu without fades), h u b cursor hidden, underline, block (at column 80 + 1 of row 12),
// e the introduction image, q or Esc a normal end. With QX_DEMO_CRASH=1 also s (SIGSEGV) and
// a (abort), to test the crash path.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/terminal/terminal_machine.h"
#include "screen/images.h"
#include "screen/pc.h"

int main() {
  std::string error;
  auto term = qx::TerminalMachine::open(error);
  if (!term) {
    std::fprintf(stderr, "termdemo: %s\n", error.c_str());
    return 2;
  }
  const char* crash = std::getenv("QX_DEMO_CRASH");
  const bool may_crash = crash && std::strcmp(crash, "1") == 0;
  qx::Pc pc(*term);
  qx::Console& con = pc.con;
  try {
    con._setcursortype(0);
    pc.palette.getpal();
    pc.palette.fade(100, 0, 0, 0, 63);
    con.puttext(1, 1, 80, 25, qx::MAINMENU);
    pc.palette.fade(100, 1, 0, 0, 63);
    std::string keys;
    for (;;) {
      const int k = con.getch();
      keys += ' ';
      keys += std::to_string(k);
      if (keys.size() > 30) keys.erase(0, keys.size() - 30);
      con.gotoxy(3, 25);
      con.textcolor(15);
      con.textbackground(0);
      con.cprintf("keys:%-30s", keys.c_str());
      switch (k) {
        case 'q':
        case 27:
          term->finish(3);
          return term->exit_status();
        case 'f':
          pc.palette.fade(100, 0, 0, 0, 63);
          pc.palette.fade(100, 1, 0, 0, 63);
          break;
        case 'c': {
          int cycst = 1000;
          while (!con.kbhit()) cycst = pc.palette.cycle1(cycst, 2000, 57, 0, 0, 0);
          pc.palette.restpal();
          break;
        }
        case 'n':
          while (!con.kbhit()) {
          }
          break;
        case 'h':
        case 'u':
        case 'b':
          con._setcursortype(k == 'h' ? 0 : k == 'b' ? 1 : 2);
          con.gotoxy(80, 12);
          con.cprintf("%s", " ");  // one behind the last column, as a full field leaves it
          break;
        case 'e':
          con.puttext(1, 1, 80, 25, qx::EXPLAIN);
          break;
        case 's':
          if (may_crash) std::raise(SIGSEGV);
          break;
        case 'a':
          if (may_crash) std::abort();
          break;
        default:
          break;
      }
    }
  } catch (const qx::RunEnded&) {
  }
  return term->exit_status();
}
