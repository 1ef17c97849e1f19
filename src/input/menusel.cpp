/*
 * Paints one highlighted row over a menu already on screen, then loops on keys, repainting just
 * the two rows a move touches, until Enter or Esc.
 */
#include "input/menusel.h"

namespace qx {

// clang-format off
const char mmsel[5][39] = {
    " \xFE       QuoRVaX Introduction       \xFE ",
    " \xFE    QuoRVaX Artist Application    \xFE ",
    " \xFE  QuoRVaX MOD Artist Application  \xFE ",
    " \xFE  QuoRVaX Programmer Application  \xFE ",
    " \xFE     QuoRVaX Site Application     \xFE ",
};
// clang-format on

namespace {

void paint(Console& con, int x, int y, int item, int fg, int bg) {
  con.gotoxy(x, y + item);
  con.textcolor(fg);
  con.textbackground(bg);
  con.cprintf("%s", mmsel[item]);
}

}  // namespace

int menusel(Pc& pc, int x, int y, int bcfgc, int bcbgc, int regfgc, int regbgc) {
  Console& con = pc.con;
  int curchoice = 0;
  int cycst = 1000;
  paint(con, x, y, curchoice, bcfgc, bcbgc);
  for (;;) {
    // Each result of cycle1 feeds the next call, so the pulse carries on across key presses.
    while (!con.kbhit())
      if (pc.dofade == 1) cycst = pc.palette.cycle1(cycst, 2000, 57, 0, 0, 0);
    int key = con.getch();
    if (key == 27) return 0;
    if (key == 0) {
      key = con.getch();
      if (key == 72 || key == 80) {
        paint(con, x, y, curchoice, regfgc, regbgc);
        // Adding 4 modulo 5 steps back without going negative: Up on 0 gives 4, Down on 4 gives 0.
        curchoice = key == 72 ? (curchoice + 4) % 5 : (curchoice + 1) % 5;
        paint(con, x, y, curchoice, bcfgc, bcbgc);
      }
    }
    if (key == 13) return curchoice + 1;
  }
}

}  // namespace qx
