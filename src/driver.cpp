#include "driver.h"

#include <cstring>
#include <string>
#include <vector>

#include "forms/appfile.h"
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

// Row 25 of the instruction screen: the application file the form wrote and its directory, or
// that it wrote none, between two markers. Words are shaded as the screen shades its own: first
// letter white, second light cyan, third cyan, the rest dark grey; the file name and directory
// stand out in white and light cyan. The cursor and the colours stay as the form left them.
void savedline(Pc& pc) {
  constexpr int kShaded = -1;
  struct Piece {
    std::string text;
    int colour;  // or kShaded
  };
  std::vector<Piece> line;
  if (pc.saved.empty()) {
    line = {{"No Application File Was Written", kShaded}};
  } else {
    const std::size_t slash = pc.saved.rfind('/');
    const std::string name = pc.saved.substr(slash + 1);
    const std::string dir = slash == 0 ? "/" : pc.saved.substr(0, slash);
    line = {{"Saved ", kShaded}, {name, 15}, {" in ", kShaded}};
    line.push_back({shownpath(dir, kCols - 14 - name.size()), 11});
  }
  line.insert(line.begin(), {"\xFE ", 10});
  line.push_back({" \xFE", 10});
  std::size_t width = 0;
  for (const Piece& p : line) width += p.text.size();
  const std::uint8_t attr = pc.con.attribute();
  pc.con.gotoxy(1 + (kCols - static_cast<int>(width)) / 2, 25);
  pc.con.textbackground(0);
  for (const Piece& p : line) {
    int in_word = 0;
    for (char c : p.text) {
      static constexpr int kShades[3] = {15, 11, 3};
      in_word = c == ' ' ? 0 : in_word + 1;
      if (p.colour != kShaded)
        pc.con.textcolor(p.colour);
      else
        pc.con.textcolor(in_word >= 1 && in_word <= 3 ? kShades[in_word - 1] : 8);
      pc.con.cprintf("%c", c);
    }
  }
  pc.con.gotoxy(1, 1);
  pc.con.textcolor(attr & 15);
  pc.con.textbackground(attr >> 4);
}

void formseq(Pc& pc, FormRoutine form) {
  fadeout(pc);
  pc.con.textbackground(0);
  pc.con.clrscr();
  pc.con.puttext(1, 4, 80, 21, PREAPP);
  fadein(pc);
  waitkey(pc.con);
  form(pc);
  fadeout(pc);
  pc.con.clrscr();
  pc.con.puttext(1, 1, 80, 24, INSTRCT);
  savedline(pc);
  fadein(pc);
  waitkey(pc.con);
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
