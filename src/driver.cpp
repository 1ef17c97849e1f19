#include "driver.h"

#include <cstring>

#include "forms/desk.h"
#include "forms/forms.h"
#include "input/menusel.h"
#include "screen/images.h"

namespace qx {

namespace {

// A one-key pause takes the whole key, so the scan code of an extended key is not left behind
// for the next screen to read.
void waitkey(Console& con) {
  if (con.getch() == 0) con.getch();
}

void show(Pc& pc, const std::uint8_t* image) {
  pc.con.clrscr();
  pc.con.puttext(1, 1, 80, 25, image);
}

void intro(Pc& pc) {
  fadeout(pc);
  show(pc, EXPLAIN);
  fadein(pc);
  waitkey(pc.con);
  fadeout(pc);
}

// The form routines of menu items 2 to 5: artist, MOD artist, programmer, site.
using FormRoutine = void (*)(Pc&);
constexpr FormRoutine kForms[4] = {ansiartapp, modapp, progapp, siteapp};

// A form with the screens around it; `notice` false for one the desk goes on with, which
// opens on the form itself.
void formseq(Pc& pc, FormRoutine form, bool notice = true) {
  if (notice) {
    fadeout(pc);
    pc.con.textbackground(0);
    pc.con.clrscr();
    pc.con.puttext(1, 4, 80, 21, deskof(pc).preapp());
    deskof(pc).beforeform(pc);
    fadein(pc);
    waitkey(pc.con);
  }
  form(pc);
  fadeout(pc);
  pc.con.clrscr();
  deskof(pc).instructions(pc);
  fadein(pc);
  deskof(pc).instructionswait(pc);
  fadeout(pc);
}

void signoff(Pc& pc) {
  fadeout(pc);
  show(pc, GREETS);
  fadein(pc);
  waitkey(pc.con);
  fadeout(pc);
  show(pc, SIGNOFF);
  pc.con.gotoxy(1, 4);
  pc.con._setcursortype(2);
  fadein(pc);
  if (pc.dofade == 1) pc.palette.restpal();
}

}  // namespace

void qxmain(Pc& pc, int argcnt, const char* const* argvar) {
  pc.con._setcursortype(0);
  if (argcnt > 1)
    for (int i = 0; i < argcnt; ++i)
      if (std::strcmp(argvar[i], "/NOFADE") == 0) pc.dofade = 0;
  if (pc.dofade == 1) {
    pc.palette.getpal();
    fadeout(pc);
  }
  // A form an earlier run left unfinished, before the menu.
  if (const char* at = std::strchr("AMPS", deskof(pc).continuing(pc)); at && *at)
    formseq(pc, kForms[at - "AMPS"], false);
  for (;;) {
    pc.con._setcursortype(0);
    show(pc, MAINMENU);
    fadein(pc);
    const int selection = menusel(pc, 22, 13, 15, 9, 8, 0);
    if (pc.dofade == 1) pc.palette.restpal();
    if (selection == 0) {
      signoff(pc);
      return;
    }
    if (selection == 1) {
      intro(pc);
    } else if (selection >= 2 && selection <= 5) {
      formseq(pc, kForms[selection - 2]);
    }
  }
}

}  // namespace qx
