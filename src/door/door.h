// The program as a bulletin board's door: `qxapp --door DROPFILE --station DIR` is a station
// session for the board's caller. The drop file says who the caller is (the handle every form
// starts with), how the caller's bytes come (the board's pty, or the caller's socket as a telnet
// stream), how long the caller may stay and whether the caller's terminal shows ANSI.
#pragma once

#include "options.h"

namespace qx {

// Runs the door as `cl` asks (with "/NOFADE" when `nofade`); messages go to standard error.
// Returns the exit status: 2 for a drop file or a setting that cannot be used.
int doormain(const CommandLine& cl, bool nofade);

}  // namespace qx
