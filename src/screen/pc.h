// What every routine of the program reaches: the console, the palette routines and the
// program-wide fade switch. One object per run, passed down instead of globals.
#pragma once

#include "machine/machine.h"
#include "screen/console.h"
#include "screen/palette.h"

namespace qx {

struct Pc {
  explicit Pc(Machine& m) : con(m), palette(con) {}
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;
  Console con;
  Palette palette;
  int dofade = 1;  // 1: palette fades and the menu's colour cycling are on; 0 after "/NOFADE"
};

}  // namespace qx
