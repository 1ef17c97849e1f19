// A station session from the command line: `qxapp --station DIR [--idle MINUTES]
// [--on-submit CMD] [--peer ADDR] [--contact TEXT] [--screen FD]` runs the program on the
// terminal, or on a web page's screen machine, with the station's desk and idle bound.
#pragma once

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "options.h"
#include "station/idle.h"
#include "station/station.h"

namespace qx {

// The station's settings from the command line (--station, --idle, --on-submit, --peer,
// --contact); false, with a message on standard error, when one cannot be used.
bool stationsettings(const CommandLine& cl, StationSettings& s);

// The lines that tell, when the run ended before its sign-off, what ended it (the idle bound,
// the session's time) and what of the answers was kept.
std::vector<std::string> stationended(const IdleMachine& idle, const StationDesk& desk);

// Writes `lines` to standard error, and gives a terminal a moment to show them.
void stationsay(const std::vector<std::string>& lines);

// Runs the program once on `term` (a machine that owns the applicant's link and has
// finish(rows) and exit_status()) with the station's desk and idle bound, and the session's
// time when `time_left_ms` is 0 or more. The link is given back (`term` reset) before the
// lines of how a run that ended early ended go to standard error; a machine that can show
// notices (the page's) shows them instead, before it is closed. Returns the machine's exit status.
template <class Term>
int stationrun(std::unique_ptr<Term>& term, StationDesk& desk, bool nofade,
               long time_left_ms = -1) {
  IdleMachine idle(*term, desk.settings().idle_ms);
  if (time_left_ms >= 0) idle.set_time_left(time_left_ms);
  Pc pc(idle);
  pc.desk = &desk;
  const char* argv[] = {"qxapp", "/NOFADE"};
  bool ended = false;
  try {
    qxmain(pc, nofade ? 2 : 1, argv);
    idle.sync();
    term->finish(3);
  } catch (const RunEnded&) {
    ended = true;
  }
  const int status = term->exit_status();
  const std::vector<std::string> lines =
      ended ? stationended(idle, desk) : std::vector<std::string>{};
  if constexpr (requires { term->notice(std::string()); }) {
    if (!desk.resumable()) term->session("");  // nothing left to continue: the page forgets it
    for (std::string line : lines) {
      line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
      term->notice(line + ".");  // a sentence of its own on the page
    }
    term.reset();
  } else {
    term.reset();
    stationsay(lines);
  }
  return status;
}

// The station's options given without --station: the first of them, or empty.
std::string stationstray(const CommandLine& cl);

// Runs one station session as `cl` asks (with "/NOFADE" when `nofade`): on the terminal, or
// with --screen FD on the page's screen machine. Messages go to standard error; with --screen,
// the station's faults also go to syslog and to the page as a notice. Returns the exit status: 2
// for a setting that cannot be used, else as the terminal machine tells.
int stationmain(const CommandLine& cl, bool nofade);

}  // namespace qx
