// Running the whole program in a test: from its start on the machine `m`, without fades, with
// the desk `desk`, until the machine's keys run out.
#pragma once

#include "driver.h"
#include "screen/pc.h"

namespace qx {

inline void runprogram(Machine& m, Desk* desk) {
  Pc pc(m);
  pc.dofade = 0;
  pc.desk = desk;
  const char* argv[] = {"qxapp"};
  try {
    qxmain(pc, 1, argv);
  } catch (const RunEnded&) {
  }
}

}  // namespace qx
