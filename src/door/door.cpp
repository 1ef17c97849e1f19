#include "door/door.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "door/dropfile.h"
#include "machine/terminal/terminal_machine.h"
#include "station/session.h"

namespace qx {

namespace {

// What a caller whose terminal shows no ANSI sees, in plain ASCII, before going back.
constexpr char kNeedsAnsi[] =
    "\r\n"
    "QuoRVaX Application Generator 3.0\r\n"
    "\r\n"
    "This door needs an ANSI terminal: 80 columns by 25 rows, colour, and the\r\n"
    "PC character set (code page 437). Your terminal is set to plain text.\r\n"
    "Please choose ANSI in your terminal or in the board's settings, then\r\n"
    "come back to apply.\r\n"
    "\r\n"
    "Press Enter to go back to the board.\r\n";

// How long the message waits for the caller before going back all the same.
constexpr int kNeedsAnsiWaitMs = 60000;

bool writeall(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Shows the message on the board's terminal and waits for a line (the terminal stays in the
// board's modes: Enter ends the line) or the time to run out.
void needsansi(int in, int out) {
  if (!writeall(out, kNeedsAnsi, sizeof kNeedsAnsi - 1)) return;
  pollfd p{in, POLLIN, 0};
  while (::poll(&p, 1, kNeedsAnsiWaitMs) < 0 && errno == EINTR) {
  }
  if (p.revents & POLLIN) ::tcflush(in, TCIFLUSH);
}

}  // namespace

int doormain(const CommandLine& cl, bool nofade) {
  DropFile d;
  std::string error;
  if (!readdropfile(cl.value("--door"), d, error)) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  StationSettings s;
  if (!stationsettings(cl, s)) return 2;
  s.handle = d.alias;
  s.tag = "node" + std::to_string(d.node);
  s.caller = StationSettings::Caller{d.board, d.user_record, d.node};
  auto desk = StationDesk::open(s, error);
  if (!desk) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  if (d.emulation == 0) {
    needsansi(STDIN_FILENO, STDOUT_FILENO);
    return 0;
  }
  const long time_left_ms = std::lround(std::min(d.minutes_left, 1e6) * 60000);
  // The board's pty: the terminal machine, as for a station session; Ctrl-Z does nothing.
  auto term = TerminalMachine::open(error, false);
  if (!term) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  return stationrun(term, *desk, nofade, time_left_ms);
}

}  // namespace qx
