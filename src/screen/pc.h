// What every routine of the program reaches: the console, the palette routines, the
// program-wide fade switch, the last file stem and where the last application went. One object per
// run, passed down instead of globals.
#pragma once

#include <string>

#include "machine/machine.h"
#include "screen/console.h"
#include "screen/palette.h"

namespace qx {

class Desk;

struct Pc {
  explicit Pc(Machine& m) : con(m), palette(con) {}
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;
  Console con;
  Palette palette;
  int dofade = 1;       // 1: palette fades and the menu's colour cycling are on; 0 after "/NOFADE"
  char tempfv[6] = {};  // the file stem last derived from a handle, zero-terminated
  std::string saved;    // the directory and name of the last form's application file, or empty
                        // when that form wrote none
  Desk* desk = nullptr;  // where applications go (forms/desk.h); null for the plain desk
};

// The screen-change fades: the saved palette to pure blue, and back. Made only while fades are on.
inline void fadeout(Pc& pc) {
  if (pc.dofade == 1) pc.palette.fade(100, 0, 0, 0, 63);
}
inline void fadein(Pc& pc) {
  if (pc.dofade == 1) pc.palette.fade(100, 1, 0, 0, 63);
}

}  // namespace qx
