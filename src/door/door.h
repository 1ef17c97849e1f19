// The program as a bulletin board's door: `qxapp --door DROPFILE --station DIR` is a station
// session for the board's caller. The drop file says who the caller is (the handle every form
// starts with), how the caller's bytes come (the board's pty, or the caller's socket), how long
// the caller may stay and whether the caller's terminal shows ANSI. `--connect HOST:PORT` has
// the door connect to a socket the board listens on instead, and `--raw` says that a socket
// carries the caller's bytes as they are (the board has taken its telnet out), not telnet.
#pragma once

#include <string>

#include "door/dropfile.h"
#include "options.h"

namespace qx {

// Runs the door as `cl` asks (with "/NOFADE" when `nofade`); messages go to standard error and
// to syslog. Returns the exit status: 2 for a drop file or a setting that cannot be used.
int doormain(const CommandLine& cl, bool nofade);

// Where the caller is, from the drop file's comm type and handle as boards write them: comm type
// 2 with an open socket as the handle is the caller's socket; comm type 2 with a handle that is
// no open socket (-1), and comm types 0 and 1, mean the board's pty, the door's standard input
// and output, where they are a terminal; comm type 0 or 1 with them not a terminal and an open
// socket as the handle means that socket. `tty`: standard input and output are a terminal;
// `socket`: the handle is an open socket. `error` tells why neither is there.
struct DoorLink {
  bool socket = false;  // the handle's socket, else standard input and output
  std::string error;    // set when the caller is nowhere the door can reach
};
DoorLink doorlink(const DropFile& d, bool tty, bool socket);

// The name the staff's log gives the caller's terminal, from the drop file's emulation.
const char* emulationname(int emulation);

}  // namespace qx
