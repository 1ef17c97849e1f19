// The program driver: start-up and the command line, the main menu loop with the screen
// sequences around each choice, and the exit sequence.
#pragma once

#include "screen/pc.h"

namespace qx {

// Runs the program on `pc` until the exit sequence has shown the sign-off screen.
void qxmain(Pc& pc, int argcnt, const char* const* argvar);

}  // namespace qx
