// A station session from the command line: `qxapp --station DIR [--idle MINUTES]
// [--on-submit CMD] [--peer ADDR] [--contact TEXT]` runs the program on the terminal with the
// station's desk and idle bound.
#pragma once

#include <memory>

#include "driver.h"
#include "options.h"
#include "station/idle.h"
#include "station/station.h"

namespace qx {

// The station's settings from the command line (--station, --idle, --on-submit, --peer,
// --contact); false, with a message on standard error, when one cannot be used.
bool stationsettings(const CommandLine& cl, StationSettings& s);

// The messages on standard error when the run ended before its sign-off: what ended it (the
// idle bound, the session's time) and what of the answers was kept.
void stationended(const IdleMachine& idle, const StationDesk& desk);

// Runs the program once on `term` (a machine that owns the applicant's link and has
// finish(rows) and exit_status()) with the station's desk and idle bound, and the session's
// time when `time_left_ms` is 0 or more. The link is given back (`term` reset) before any
// message. Returns the machine's exit status.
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
  term.reset();
  if (ended) stationended(idle, desk);
  return status;
}

// The station's options given without --station: the first of them, or empty.
std::string stationstray(const CommandLine& cl);

// Runs one station session as `cl` asks (with "/NOFADE" when `nofade`); messages go to
// standard error. Returns the exit status: 2 for a setting that cannot be used, else as the
// terminal machine tells.
int stationmain(const CommandLine& cl, bool nofade);

}  // namespace qx
