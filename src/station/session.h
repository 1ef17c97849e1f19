// A station session from the command line: `qxapp --station DIR [--idle MINUTES]
// [--on-submit CMD] [--peer ADDR] [--contact TEXT]` runs the program on the terminal with the
// station's desk and idle bound.
#pragma once

#include "options.h"

namespace qx {

// The station's options given without --station: the first of them, or empty.
std::string stationstray(const CommandLine& cl);

// Runs one station session as `cl` asks (with "/NOFADE" when `nofade`); messages go to
// standard error. Returns the exit status: 2 for a setting that cannot be used, else as the
// terminal machine tells.
int stationmain(const CommandLine& cl, bool nofade);

}  // namespace qx
